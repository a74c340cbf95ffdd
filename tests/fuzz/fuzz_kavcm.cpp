// Fuzzes the shared context-mixing decoder. The first four bytes give the raw
// size (bounded) and the rest is the stored block. As the container does, a
// block whose decoding memory exceeds the budget is not decoded; the budget
// here admits the bal and max shapes up to level 2 and the super shapes at
// level 0 only, so one input stays cheap.
#include <memory>

#include "core/codec/codec.h"
#include "tests/fuzz/fuzz_decoder.h"

namespace {

constexpr mkav::u64 kMaxRaw = 1 << 12;
constexpr mkav::u64 kBudget = mkav::u64{60} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  mkav::u32 raw;
  if (!kavfuzz::RawSize(data, size, kMaxRaw, &raw)) return 0;
  const mkav::Codec* decoder = mkav::DecoderFor(mkav::kCodecKavcm);
  if (decoder->DecodeMemory(data + 4, size - 4, raw) > kBudget) return 0;
  std::unique_ptr<mkav::u8[]> dst(new mkav::u8[raw + 1]);
  (void)decoder->Decode(data + 4, size - 4, dst.get(), raw, nullptr);
  return 0;
}
