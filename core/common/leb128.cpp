/*
 * Appends numbers as groups of seven bits and reads them back through the ReadLeb128 template.
 */
#include "core/common/leb128.h"

namespace mkav {

void PutLeb128(std::vector<u8>& out, u64 value) {
  while (value >= 0x80) {
    // 300 becomes 0xAC, leaving 2, which ends the loop as 0x02.
    out.push_back(static_cast<u8>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<u8>(value));
}

void PutLeb128Padded(std::vector<u8>& out, u64 value) {
  for (int i = 0; i < kLeb128PaddedBytes - 1; ++i) {
    out.push_back(static_cast<u8>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<u8>(value & 0x7F));
}

void PutZigZag(std::vector<u8>& out, i64 value) {
  PutLeb128(out, ZigZag(value));
}

bool GetLeb128(const u8* data, u64 size, u64* pos, u64* value) {
  return ReadLeb128(
      [&](u8* byte) {
        // A failed read leaves `*pos` after the bytes it consumed.
        if (*pos >= size) return false;
        *byte = data[(*pos)++];
        return true;
      },
      value);
}

}  // namespace mkav
