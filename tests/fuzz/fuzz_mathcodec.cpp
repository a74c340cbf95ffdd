// Fuzzes the math codec's decoder entry: the first four bytes give the block
// size (bounded), the rest is the payload. As block planning does, a payload
// whose external blocks would take more decoder memory than the budget is
// not decoded, so that one input stays cheap.
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "tests/fuzz/fuzz_decoder.h"

namespace {

constexpr mkav::u64 kMaxRaw = 1 << 14;
constexpr mkav::u64 kExternalBudget = mkav::u64{64} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  mkav::u32 raw;
  if (!kavfuzz::RawSize(data, size, kMaxRaw, &raw)) return 0;
  const mkav::u8* payload = data + 4;
  const mkav::u64 n = size - 4;
  if (mkav::mathcodec::ReadExternal(payload, n, raw).second > kExternalBudget) return 0;
  std::vector<mkav::u8> out(raw + 1);
  (void)mkav::mathcodec::Decode(payload, n, out.data(), raw);
  return 0;
}
