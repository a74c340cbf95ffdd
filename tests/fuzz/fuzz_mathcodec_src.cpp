// Fuzzes the math codec's stream source: arbitrary header, rANS, raw-bit and
// external regions (layout in fuzz_mathcodec_src.h), with the checks the
// payload reader makes before it sets a source up (at least 32 rANS bytes,
// initial states in [2^23, 2^31)). Streams are requested until one fails;
// every request is bounded by the value budget of a block of at most 64 KiB.
#include <vector>

#include "coders/mathcodec/stream/frequency_tables.h"
#include "coders/mathcodec/stream/stream_source.h"
#include "tests/fuzz/fuzz_mathcodec_src.h"

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  kavfuzz::SrcRegions r;
  if (!kavfuzz::DecodeSrcInput(data, size, &r) || r.rans.size() < 32) return 0;
  for (int k = 0; k < 8; ++k) {
    const mkav::u32 s = mkav::u32{r.rans[4 * k]} << 24 | mkav::u32{r.rans[4 * k + 1]} << 16 |
                        mkav::u32{r.rans[4 * k + 2]} << 8 | r.rans[4 * k + 3];
    if (s < mc::kRansLow || s >> 31 != 0) return 0;
  }
  std::vector<mkav::u8> buffer = r.header;
  buffer.insert(buffer.end(), r.rans.begin(), r.rans.end());
  buffer.insert(buffer.end(), r.raw.begin(), r.raw.end());
  buffer.insert(buffer.end(), 64, 0);
  const mkav::u8* h = buffer.data();
  const mkav::u8* rans = h + r.header.size();
  const mkav::u8* end = rans + r.rans.size() + r.raw.size();
  mc::tv::Src src(h, r.header.size(), rans, r.rans.size(), end, end + 64, r.raw_size,
                  {r.ext0.data(), r.ext0.size()}, {r.ext1.data(), r.ext1.size()});
  try {
    for (unsigned i = 0;; ++i) {
      if (r.selector >> (i % 8) & 1) {
        mc::mcvec<mkav::u8> bytes;
        src.get_bytes("b", bytes);
      } else {
        (void)src.get("v");
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
