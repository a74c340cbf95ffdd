// Fuzzes the shared kavbin decoder over KBIN streams. The first four bytes
// give the raw size (bounded) and the rest is the stored block. Whatever the
// stream says, the models it builds must stay within the decoder's
// DecodeMemory for that size: the process traps otherwise.
#include <memory>

#include "coders/kavbin/cm_tables.h"
#include "core/codec/codec.h"
#include "tests/fuzz/fuzz_decoder.h"

namespace {

constexpr mkav::u64 kMaxRaw = 1 << 14;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  mkav::u32 raw;
  if (!kavfuzz::RawSize(data, size, kMaxRaw, &raw)) return 0;
  const mkav::Codec* decoder = mkav::DecoderFor(mkav::kCodecKavbin);
  const mkav::u64 budget = decoder->DecodeMemory(data + 4, size - 4, raw);
  std::unique_ptr<mkav::u8[]> dst(new mkav::u8[raw + 1]);
  const mkav::u64 before = kavmem::in_use();
  kavmem::reset_peak();
  (void)decoder->Decode(data + 4, size - 4, dst.get(), raw, nullptr);
  if (kavmem::peak() - before > budget) __builtin_trap();
  return 0;
}
