// Times the three parts of a "bsc-e2" block's decode one by one on a file
// coded as a single block: the adaptive entropy stage, the inverse transform
// and the LZP decode (the entropy stage's encode alongside). Prints the best
// of REPEATS runs of each part in milliseconds of the thread's CPU time and
// a hash of the entropy stage's output, which two builds coding alike share.
// Every run is checked against the input.
// Usage: bench_decode_parts FILE [REPEATS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/common/fingerprint.h"
#include "bench/common/thread_cpu.h"
#include "core/codec/bsc/block_coder.h"
#include "core/codec/bsc/bwt.h"
#include "core/codec/bsc/lzp.h"
#include "core/codec/bsc/qlfc.h"

namespace {

using mkav::u32;
using mkav::u64;
using mkav::u8;
using Bytes = std::vector<u8>;

constexpr int kStage = 2;

// Runs `part` and lowers `best` to its time; false when the part failed.
template <class Part>
bool Time(double& best, Part part) {
  const double t = ThreadCpuSeconds();
  const bool ok = part();
  best = std::min(best, ThreadCpuSeconds() - t);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_decode_parts FILE [REPEATS]\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const u64 n = data.size();
  if (n == 0 || n > mkav::bsc::kMaxDataSize) return 2;

  // The block as the coder stores it: LZP (when it pays), then the transform.
  const u8 escape = mkav::bsc::LeastFrequentByte(data.data(), n);
  const int min_length = mkav::bsc::LzpMinLength(kStage);
  Bytes sorted(n);
  u64 m = mkav::bsc::LzpEncode(data.data(), n, escape, min_length, sorted.data());
  const bool lzp = m != 0;
  if (!lzp) {
    sorted = data;
    m = n;
  }
  sorted.resize(m);
  const Bytes unsorted = sorted;
  u32 starts[mkav::bsc::kMaxChains];
  if (!mkav::bsc::ForwardBwt(sorted.data(), static_cast<u32>(m), starts)) return 2;

  Bytes coded(m + m / 4 + 4096), stage(m), inverse(m), out(n);
  u64 size = 0;
  double encode = 1e9, decode = 1e9, transform = 1e9, lzp_decode = lzp ? 1e9 : 0;
  for (int r = 0; r < repeats; ++r) {
    bool ok = Time(encode, [&] {
      size = mkav::bsc::EncodeStage(kStage, sorted.data(), m, coded.data(), coded.size(), nullptr);
      return size != 0;
    });
    ok = ok && Time(decode, [&] {
           return mkav::bsc::DecodeStage(kStage, coded.data(), size, stage.data(), m, nullptr);
         });
    ok = ok && Time(transform, [&] {
           return mkav::bsc::InverseBwt(stage.data(), static_cast<u32>(m), starts, inverse.data());
         });
    if (lzp) {
      ok = ok && Time(lzp_decode, [&] {
             return mkav::bsc::LzpDecode(inverse.data(), m, escape, min_length, out.data(), n);
           });
    }
    if (!ok || stage != sorted || inverse != unsorted || (lzp && out != data)) {
      std::fprintf(stderr, "%s: round trip failed\n", argv[1]);
      return 3;
    }
  }
  std::printf(
      "%-24s %10llu -> %9llu  %016llx  stage enc %7.1f dec %7.1f  inverse %6.1f"
      "  lzp %5.1f ms  dec %6.2f MB/s\n",
      argv[1], static_cast<unsigned long long>(n), static_cast<unsigned long long>(size),
      Fingerprint(coded.data(), size), encode * 1e3, decode * 1e3, transform * 1e3,
      lzp_decode * 1e3, static_cast<double>(n) / 1e6 / (decode + transform + lzp_decode));
  return 0;
}
