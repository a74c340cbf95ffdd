// Little- and big-endian loads and stores at unaligned byte positions, for
// the filters and coders that rewrite fields of machine code and image headers.
#pragma once

#include "core/common/types.h"

namespace mkav {

inline u32 Le16(const u8* p) { return u32{p[0]} | u32{p[1]} << 8; }

inline u32 Le32(const u8* p) {
  return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}

inline u64 Le64(const u8* p) { return u64{Le32(p)} | u64{Le32(p + 4)} << 32; }

inline u32 Be32(const u8* p) {
  return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | u32{p[3]};
}

inline void PutLe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

inline void PutBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

}  // namespace mkav
