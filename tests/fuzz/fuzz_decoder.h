// Shared body of the block-decoder fuzz targets: the first four bytes choose
// the raw size (bounded), the rest is the stored block.
#pragma once

#include <cstring>
#include <memory>

#include "core/codec/codec.h"

namespace kavfuzz {

constexpr mkav::u64 kMaxRaw = 1 << 18;

inline int DecodeBlock(mkav::u8 id, const mkav::u8* data, std::size_t size) {
  if (size < 4) return 0;
  mkav::u32 raw;
  std::memcpy(&raw, data, 4);
  raw %= kMaxRaw;
  const mkav::Codec* decoder = mkav::DecoderFor(id);
  std::unique_ptr<mkav::u8[]> dst(new mkav::u8[raw + 1]);
  (void)decoder->DecodeMemory(data + 4, size - 4, raw);
  (void)decoder->Decode(data + 4, size - 4, dst.get(), raw, nullptr);
  return 0;
}

}  // namespace kavfuzz
