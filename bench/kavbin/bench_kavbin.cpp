// Codes the first MiB (default 64, one archive block) of the files below a
// folder, joined in name order, with the kavbin-f, -b and -m profiles on one
// thread; checks the round trip and prints the size, the single-thread
// encode and decode speeds (the thread's CPU time) beside the codec's
// planning Speed figure, and the stages of the stream.
// With KAVBIN_CM_KBITS set, the data is also coded as one cm block with
// those table bits (which only this tool passes; streams do not record them).
// Usage: bench_kavbin FOLDER [MiB]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/common/thread_cpu.h"
#include "coders/kavbin/codec_cm.h"
#include "coders/kavbin/kavbinary.h"
#include "core/codec/codec.h"

namespace {

using mkav::u64;
using mkav::u8;

std::vector<u8> JoinFiles(const std::filesystem::path& root, u64 limit) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<u8> data;
  for (const auto& f : files) {
    if (data.size() >= limit) break;
    std::ifstream in(f, std::ios::binary);
    data.insert(data.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  data.resize(std::min<u64>(data.size(), limit));
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_kavbin FOLDER [MiB]\n");
    return 1;
  }
  const u64 mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  const std::vector<u8> data = JoinFiles(argv[1], mib << 20);
  const double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("%s: %zu bytes\n", argv[1], data.size());
  const char* names[] = {"kavbin-f", "kavbin-b", "kavbin-m"};
  for (int profile = 0; profile < 3; ++profile) {
    kavbin::KavBinConfig config;
    config.method = 2;
    config.threads = 1;
    config.profile = profile;
    kavbin::KavBinMetrics metrics;
    double t0 = ThreadCpuSeconds();
    const std::vector<u8> stream = kavbin::kavbin_compress(data, metrics, config);
    const double enc = ThreadCpuSeconds() - t0;
    t0 = ThreadCpuSeconds();
    const std::vector<u8> back = kavbin::kavbin_decompress(stream, nullptr, nullptr, 1);
    const double dec = ThreadCpuSeconds() - t0;
    if (back != data) {
      std::fprintf(stderr, "%s: round trip failed\n", names[profile]);
      return 2;
    }
    const double speed = mkav::MakeCodec(names[profile])->Speed(false);
    std::printf("%-9s %12zu  ratio %6.3f  one thread: enc %6.2f MB/s  dec %6.2f MB/s"
                "  (Speed figure %.1f)\n",
                names[profile], stream.size(), mb * 1e6 / static_cast<double>(stream.size()),
                mb / enc, mb / dec, speed);
    for (const auto& s : metrics.stages) {
      std::printf("          %s: %llu -> %llu\n", s.name.c_str(),
                  static_cast<unsigned long long>(s.bytes_in),
                  static_cast<unsigned long long>(s.bytes_out));
    }
  }
  if (const char* kbits = std::getenv("KAVBIN_CM_KBITS")) {
    const kavbin::KindBits bits = kavbin::parse_kind_bits(kbits);
    kavbin::KavCodecOptions options;
    options.level = 1;
    std::vector<u8> block;
    double t0 = ThreadCpuSeconds();
    kavbin::kavbin_cm_compress_with(data.data(), data.size(), options, bits, block);
    const double enc = ThreadCpuSeconds() - t0;
    std::vector<u8> back(data.size());
    kavbin::kavbin_cm_decompress_with(block.data(), block.size(), back.data(), back.size(),
                                      nullptr, bits);
    if (back != data) {
      std::fprintf(stderr, "cm block with KAVBIN_CM_KBITS: round trip failed\n");
      return 2;
    }
    std::printf("cm block, level 1, KAVBIN_CM_KBITS=%s: %zu  enc %.2f MB/s\n", kbits,
                block.size(), mb / enc);
  }
  return 0;
}
