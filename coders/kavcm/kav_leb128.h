// LEB128 integers inside kavcm payloads: 7 bits a byte, low group first, at
// most 10 bytes; non-minimal forms are accepted.
#pragma once

#include <vector>

#include "core/codec/types.h"

namespace kavcm {

// Appends the shortest form of v.
inline void PutLeb(std::vector<mkav::u8>& out, mkav::u64 v) {
  while (v >= 0x80) {
    out.push_back(static_cast<mkav::u8>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<mkav::u8>(v));
}

// Reads one integer, taking bytes from next(u8*) (false: no byte left). False
// when a byte is missing, a tenth byte has its top bit set, or the tenth byte
// exceeds `max_tenth`.
template <class Next>
bool GetLeb(Next&& next, mkav::u64* value, mkav::u8 max_tenth = 0x7F) {
  *value = 0;
  for (int i = 0; i < 10; ++i) {
    mkav::u8 b = 0;
    if (!next(&b)) return false;
    if (i == 9 && (b > max_tenth || (b & 0x80) != 0)) return false;
    *value |= static_cast<mkav::u64>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace kavcm
