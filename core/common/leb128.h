// LEB128 numbers, the integer encoding of the archive's tables, block records
// and index: 7 bits a byte, lowest group first, the top bit set on every byte
// but the last. Signed values are zigzag-mapped first.
#pragma once

#include <vector>

#include "core/common/types.h"

namespace mkav {

// Readers accept forms of up to this many bytes.
constexpr int kLeb128MaxBytes = 10;
// Length of the padded form that can be patched in place.
constexpr int kLeb128PaddedBytes = 9;

// Length in bytes of the shortest LEB128 of `value`.
constexpr u64 Leb128Length(u64 value) {
  u64 n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

// Appends the shortest LEB128 of `value`.
void PutLeb128(std::vector<u8>& out, u64 value);

// Appends `value` (below 2^63) in the padded 9-byte form: eight bytes with the
// top bit set, then a last byte. Readers take it like any other form, so a
// length written before it is known can be overwritten later.
void PutLeb128Padded(std::vector<u8>& out, u64 value);

// Appends the LEB128 of the zigzag-mapped signed value.
void PutZigZag(std::vector<u8>& out, i64 value);

// The zigzag map of a signed value: 0, -1, 1, -2, ... become 0, 1, 2, 3, ...
constexpr u64 ZigZag(i64 value) {
  return (static_cast<u64>(value) << 1) ^ static_cast<u64>(value >> 63);
}

// The signed value of a zigzag-mapped number.
constexpr i64 UnZigZag(u64 u) { return static_cast<i64>((u >> 1) ^ (0 - (u & 1))); }

// What a reader demands beyond the common form: the largest tenth byte it
// takes (1 where numbers are at most 64 bits wide) and whether it refuses
// non-minimal forms (a last byte of 0 after others).
struct Leb128Rules {
  u8 max_tenth = 0x7F;
  bool minimal = false;
};

// Reads one LEB128 number, taking each byte from `next(u8*)`, which returns
// false when no byte is left. By default non-minimal forms are accepted and
// bits beyond the 64th dropped. False when a byte is missing, a 10th byte
// still has its top bit set or a rule is broken; `*value` then holds the bits
// read so far (0 for a form refused by its 10th byte or by a rule).
template <class Next>
bool ReadLeb128(Next&& next, u64* value, Leb128Rules rules = {}) {
  *value = 0;
  for (int i = 0; i < kLeb128MaxBytes; ++i) {
    u8 byte = 0;
    if (!next(&byte)) return false;
    if (i == kLeb128MaxBytes - 1 && byte > rules.max_tenth) break;
    *value |= static_cast<u64>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (rules.minimal && i > 0 && byte == 0) break;
      return true;
    }
  }
  *value = 0;
  return false;
}

// Reads one LEB128 number from `data[*pos, size)` and advances `*pos` past it.
bool GetLeb128(const u8* data, u64 size, u64* pos, u64* value);

}  // namespace mkav
