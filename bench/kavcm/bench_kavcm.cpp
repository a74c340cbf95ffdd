// Codes one file with kavcm codecs, checks the round trip and prints the
// stored size, a hash of the coded bytes (two builds coding alike print the
// same) and single-threaded encode and decode speeds (medians of the
// thread's CPU time, which a loaded machine disturbs less than wall time).
// Usage: bench_kavcm FILE text|binary REPEATS CODEC...
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/fingerprint.h"
#include "bench/common/thread_cpu.h"
#include "core/codec/codec.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_kavcm FILE text|binary REPEATS CODEC...\n");
    return 1;
  }
  std::ifstream f(argv[1], std::ios::binary);
  const std::vector<mkav::u8> data((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
  mkav::BlockHint hint;
  hint.text = std::string(argv[2]) == "text" ? 1 : 0;
  const int repeats = std::max(1, std::atoi(argv[3]));
  const double mb = static_cast<double>(data.size()) / 1e6;
  for (int i = 4; i < argc; ++i) {
    const std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec(argv[i]);
    if (codec == nullptr) {
      std::fprintf(stderr, "unknown codec %s\n", argv[i]);
      return 1;
    }
    std::vector<double> enc, dec;
    std::vector<mkav::u8> block;
    for (int r = 0; r < repeats; ++r) {
      block.clear();
      double t0 = ThreadCpuSeconds();
      if (!codec->Encode(data.data(), data.size(), hint, block)) return 2;
      enc.push_back(ThreadCpuSeconds() - t0);
      std::vector<mkav::u8> back(data.size());
      t0 = ThreadCpuSeconds();
      if (!codec->Decode(block.data(), block.size(), back.data(), back.size(), nullptr) ||
          back != data) {
        std::fprintf(stderr, "%s: round trip failed\n", argv[i]);
        return 3;
      }
      dec.push_back(ThreadCpuSeconds() - t0);
    }
    std::printf("%-14s %12zu -> %10zu  %6.3f bpc  enc %6.2f MB/s  dec %6.2f MB/s  %016llx\n",
                argv[i], data.size(), block.size(), 8.0 * block.size() / data.size(),
                mb / Median(enc), mb / Median(dec), Fingerprint(block.data(), block.size()));
  }
  return 0;
}
