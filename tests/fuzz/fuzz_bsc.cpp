// Fuzzes the shared block-sorting decoder. As for the other decoder targets
// the first four bytes give the raw size (little-endian, capped so that one
// input stays cheap) and the rest is the stored block. When the size word's
// top bit is set, the block size field is set to the block's length and both
// checksums are re-stamped first, so that fuzzed payloads and header fields
// get past the checksums to the inner decoders.
#include <cstring>
#include <memory>
#include <vector>

#include "core/codec/bsc/block_format.h"
#include "core/codec/codec.h"

namespace {

constexpr mkav::u64 kMaxRaw = 4 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  if (size < 4) return 0;
  mkav::u32 word;
  std::memcpy(&word, data, 4);
  std::vector<mkav::u8> block(data + 4, data + size);
  const mkav::u64 n = block.size();
  if ((word >> 31) != 0 && n >= mkav::bsc::kHeaderSize) {
    for (int i = 0; i < 4; ++i) block[i] = static_cast<mkav::u8>(n >> (8 * i));
    mkav::bsc::StampChecksums(block.data(), n);
  }
  const mkav::u64 raw = (word & 0x7FFFFFFFu) < kMaxRaw ? (word & 0x7FFFFFFFu) : kMaxRaw;
  std::unique_ptr<mkav::u8[]> dst(new mkav::u8[raw + 1]);
  const mkav::Codec* decoder = mkav::DecoderFor(mkav::kCodecBsc);
  (void)decoder->DecodeMemory(block.data(), n, raw);
  (void)decoder->Decode(block.data(), n, dst.get(), raw, nullptr);
  return 0;
}
