// Basics every part of the math codec shares: its one failure path (`fail`),
// its bounds-checked vector (`mcvec`), zigzag, bit-length, magnitude and
// digit helpers, and the byte reader and the byte and LEB128 writers of
// program bytes (`Rd`, `m2::R2`, `put_byte`, `put_uv`).
// The math codec lives in the namespace `mc`, with the nested module
// namespaces `m2` (regions and kinds), `tv` (value streams) and `dmath`.
#pragma once

#include <bit>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/leb128.h"
#include "core/common/types.h"

namespace mc {

using mkav::i32;
using mkav::i64;
using mkav::u16;
using mkav::u32;
using mkav::u64;
using mkav::u8;

// Every malformed-input and program failure of the math codec: throws a
// std::runtime_error carrying `message`. Only the codec's entry points catch.
[[noreturn]] void fail(const std::string& message);

// The failure of an index outside its list: "index out of range".
inline constexpr const char* kRangeFault = "index out of range";

// Fails with kRangeFault (the checked element access of `mcvec`).
[[noreturn]] void mcvec_out_of_range();

// A standard vector whose indexed access tests its bounds. Hot loops work on
// data() instead.
template <class T>
class mcvec : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  T& operator[](std::size_t i) {
    if (i >= this->size()) mcvec_out_of_range();
    return this->data()[i];
  }
  const T& operator[](std::size_t i) const {
    if (i >= this->size()) mcvec_out_of_range();
    return this->data()[i];
  }
};

using mkav::UnZigZag;
using mkav::ZigZag;

// Sums, differences and products of the transforms wrap in 64-bit two's
// complement.
constexpr i64 wrap_add(i64 a, i64 b) {
  return static_cast<i64>(static_cast<u64>(a) + static_cast<u64>(b));
}
constexpr i64 wrap_sub(i64 a, i64 b) {
  return static_cast<i64>(static_cast<u64>(a) - static_cast<u64>(b));
}
constexpr i64 wrap_mul(i64 a, i64 b) {
  return static_cast<i64>(static_cast<u64>(a) * static_cast<u64>(b));
}

// Position of the highest set bit plus one; 0 for 0.
constexpr int bitlen(u64 x) { return 64 - std::countl_zero(x); }

// |v| as an unsigned number (2^63 for the least i64).
constexpr u64 magnitude(i64 v) { return v < 0 ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v); }

// True for the ASCII digits '0' to '9'.
constexpr bool is_digit(u8 c) { return c >= '0' && c <= '9'; }

// Reader of program bytes between `cur` and `end`; it never reads past `end`.
struct Rd {
  const u8* cur = nullptr;
  const u8* end = nullptr;

  // The next byte; "truncated" at the end.
  u8 b();
  // An unsigned LEB128 number of at most 10 bytes (of a tenth byte only its
  // lowest bit counts, as bit 63): "truncated" when the bytes end inside it,
  // "bad varint" when a tenth byte still has its high bit set.
  u64 uv();
};

// Appends the shortest LEB128 of `v`.
inline void put_uv(std::vector<u8>& out, u64 v) { mkav::PutLeb128(out, v); }

// Appends the low byte of `v`.
inline void put_byte(std::vector<u8>& out, int v) { out.push_back(static_cast<u8>(v)); }

namespace m2 {

// The two readers of a fields program: `b` its structure bytes, `s` its
// string bytes. Both naming one reader reads the inline form, where each
// string's bytes follow its length.
struct R2 {
  Rd& b;
  Rd& s;
};

}  // namespace m2
}  // namespace mc
