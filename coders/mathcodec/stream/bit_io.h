// The bit-level layer of the MC2 container: the bit writer `BW` and reader
// `BR` (least significant bit first), the count and Exp-Golomb codes of plan
// headers and the coding plan `SPlan` of one stream.
#pragma once

#include <cstring>
#include <vector>

#include "coders/mathcodec/numerics/basics.h"
#include "coders/mathcodec/stream/value_dictionary.h"

namespace mc {

// Appends bits, bit 0 first, to a byte vector it borrows; whole 32-bit words
// go out little-endian as they fill, the rest at `finish`.
struct BW {
  std::vector<u8>* output = nullptr;
  u64 pending = 0;
  i32 pending_count = 0;

  explicit BW(std::vector<u8>& out) : output(&out) {}

  // Appends the n low bits of v (0 <= n <= 32, v < 2^n).
  void put(u64 v, int n);
  // Appends the n low bits of v for n up to 64, as two fields above 32.
  void put64(u64 v, int n);
  // Appends the pending bits as whole bytes, the last padded with zeros.
  void finish();
  // Bits written so far.
  u64 bits() const { return 8 * output->size() + static_cast<u64>(pending_count); }
};

// Reads bits from `data`. A read at bit position p needs p / 8 + 8 <= size;
// otherwise it sets the sticky `error`, yields 0 and still advances, so the
// owner judges validity by positions (the container is padded with 64 zero
// bytes so that every valid bit is loadable).
struct BR {
  const u8* data = nullptr;
  u64 pos = 0;
  u64 size = 0;
  bool error = false;

  // The next n bits, 0 <= n <= 32.
  u64 get(int n) {
    const u64 at = pos;
    pos += static_cast<u64>(n);
    if ((at >> 3) + 8 > size) {
      error = true;
      return 0;
    }
    u64 word;
    std::memcpy(&word, data + (at >> 3), 8);
    return (word >> (at & 7)) & ((u64{1} << n) - 1);
  }
  // The next n bits, 0 <= n <= 64 (above 32 as two reads, low bits first).
  u64 get64(int n) {
    if (n <= 32) return get(n);
    const u64 low = get(32);
    return low | get(n - 32) << 32;
  }
};

// A stream's coding plan (mode 0 empty, 1 constant, 2 dictionary, 3 buckets,
// 4 base and width, 5 a remembered plan, 6 external, 7 invalid).
struct SPlan {
  i32 mode = 0;
  u64 count = 0;
  i64 value = 0;  // mode 1: the constant
  i32 scale = 12;
  i32 lo = 0;  // mode 3: first and last bucket
  i32 hi = 0;
  mcvec<u32> freq;  // modes 2 and 3, summing to 2^scale
  mcvec<u32> cum;   // exclusive prefix sums of freq
  Dict dict;        // mode 2: the values coded by the symbols
  i64 min = 0;      // the stream's extremes; min is the base of mode 4
  i64 max = 0;
  i32 recent = -1;      // mode 5: index into the recent-plan list
  i32 recent_mode = 0;  // mode 5: the remembered plan's mode
  bool same_count = false;
};

// Most plans a recent-plan list remembers.
inline constexpr int kRecentPlans = 16;

namespace tv {

// Count code of v < 2^63: its bit length in 6 bits, then for lengths of 2 and
// more the bits below its top bit.
void hp_vb(BW& bw, u64 v);
// Reads a count code; an exhausted reader yields 0 (or 2^(L-1) when only the
// length was readable) with its error flag set.
u64 hg_vb(BR& br);
// Exp-Golomb code of order k, most significant bit first.
void hp_eg(BW& bw, u64 v, int k);
// Reads an Exp-Golomb number of order k (the result is modulo 2^64); a 65th
// leading zero fails "bad Exp-Golomb code".
u64 hg_eg(BR& br, int k);
// Bits of the Exp-Golomb code of v in order k.
u64 eg_bits(u64 v, int k);
// The gap order a mode-2 header writes for the ascending dictionary values:
// 15 when every gap is 0 (or n < 2), else the cheapest order 0..12.
int gap_order(const i64* values, u64 n);

}  // namespace tv
}  // namespace mc
