#include "tests/support/zstd_fixture.h"

#include <zstd.h>

#include <algorithm>
#include <bit>

namespace kavtest {

Bytes ZstdFrame(const Bytes& data, const ZstdSettings& s) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, s.level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, s.checksum ? 1 : 0);
  if (s.long_window != 0) {
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, s.long_window);
  }
  // Fed in chunks as the zstd program feeds a file, which announces the
  // file's size first; a pipe announces none.
  if (!s.unknown_size) ZSTD_CCtx_setPledgedSrcSize(c, data.size());
  Bytes out(ZSTD_compressBound(data.size()));
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  const std::size_t chunk = ZSTD_CStreamInSize();
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    ZSTD_inBuffer in{data.data() + at, std::min(chunk, data.size() - at), 0};
    while (in.pos < in.size) ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(c, &o, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

Bytes Skewed(mkav::u64 n, mkav::u64 seed) {
  Bytes out(n);
  for (mkav::u64 i = 0; i < n; ++i) {
    // splitmix64: well mixed in every bit, so the bytes repeat seldom.
    mkav::u64 z = seed += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    out[i] = static_cast<mkav::u8>(std::countr_zero(z | mkav::u64{1} << 15) * 13 + (z >> 61));
  }
  return out;
}

}  // namespace kavtest
