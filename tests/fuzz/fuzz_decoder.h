// Shared body of the block-decoder fuzz targets: the first four bytes choose
// the raw size (bounded), the rest is the stored block.
#pragma once

#include <cstring>
#include <memory>

#include "core/codec/codec.h"

namespace kavfuzz {

constexpr mkav::u64 kMaxRaw = 1 << 18;

// The raw size an input's first four bytes choose, below `max`; false when
// the input is too short to hold them. The stored block follows them.
inline bool RawSize(const mkav::u8* data, std::size_t size, mkav::u64 max, mkav::u32* raw) {
  if (size < 4) return false;
  std::memcpy(raw, data, 4);
  *raw = static_cast<mkav::u32>(*raw % max);
  return true;
}

inline int DecodeBlock(mkav::u8 id, const mkav::u8* data, std::size_t size) {
  mkav::u32 raw;
  if (!RawSize(data, size, kMaxRaw, &raw)) return 0;
  const mkav::Codec* decoder = mkav::DecoderFor(id);
  std::unique_ptr<mkav::u8[]> dst(new mkav::u8[raw + 1]);
  (void)decoder->DecodeMemory(data + 4, size - 4, raw);
  (void)decoder->Decode(data + 4, size - 4, dst.get(), raw, nullptr);
  return 0;
}

}  // namespace kavfuzz
