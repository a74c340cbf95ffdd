// Extraction speed: a 1 GiB store archive to a writer that discards, and a
// 512 MiB zstd archive on one and on eight threads. Prints wall-clock speeds
// (median of the runs) and the eight-thread speed-up.
// Usage: bench_extract [runs [store|zstd]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "tests/support/archive_builder.h"

namespace {

using mkav::u64;
using mkav::u8;

// Word-like text with a skewed vocabulary, so that zstd has real work.
kavtest::Bytes PseudoText(u64 size, u64 seed) {
  static const char* kWords[] = {"the ",     "archive ", "of ",     "block ",   "stream ",
                                 "and ",     "data ",    "file ",   "to ",      "compress ",
                                 "in ",      "with ",    "entropy ", "is ",     "a ",
                                 "table ",   "record ",  "index ",  "header ", "checksum\n"};
  kavtest::Bytes out;
  out.reserve(size);
  // A xorshift state of 0 would stay 0 for good, so the + 1 gives seed 0 the state 1. The text
  // depends on the seed alone, which makes runs comparable.
  u64 x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const u64 r = x % 400;
    if (r < 380) {
      // Squaring r skews the choice towards the front of the list: r from 0 to 84 gives index 0,
      // but only 371 to 379 gives 19. The divisor is 380 * 380 / 20, so a change to the word count
      // or to the 380 bound must change it too, or the index can leave the array.
      const std::string_view word = kWords[(r * r) / 7220];
      out.insert(out.end(), word.begin(), word.end());
    } else {
      // The shift leaves 24 bits, so a number has at most eight digits.
      const std::string number = std::to_string(x >> 40);
      out.insert(out.end(), number.begin(), number.end());
      out.push_back(' ');
    }
  }
  // The last word or number may run past the requested size and is cut here.
  out.resize(size);
  return out;
}

// The file's index is also its seed, so files differ from each other. The last file is shorter
// when total is not a multiple of file_size.
kavtest::Bytes BuildArchive(u64 total, u64 file_size, const std::string& codec, u64 block) {
  std::vector<std::pair<std::string, kavtest::Bytes>> files;
  for (u64 at = 0, i = 0; at < total; at += file_size, ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'f');
    files.emplace_back(name, PseudoText(std::min(file_size, total - at), i));
  }
  return kavtest::BuildArchive(kavtest::SimpleArchive(files, codec, block)).bytes;
}

double Seconds(const kavtest::Bytes& archive, int threads) {
  mkav::MemoryArchive source(archive);
  mkav::NullWriter writer;
  std::string error;
  // The clock starts after the source and writer exist, so only the Decompress call is timed.
  const auto start = std::chrono::steady_clock::now();
  if (!mkav::Decompress(source, threads, writer, nullptr, &error, nullptr, nullptr, 0)) {
    std::fprintf(stderr, "extraction failed: %s\n", error.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Needs runs >= 1, which main ensures. For an even count it returns the slower of the two middle
// times.
double Median(const kavtest::Bytes& archive, int threads, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(Seconds(archive, threads));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  constexpr u64 MiB = 1 << 20;
  std::printf("| archive | threads | seconds | GB/s |\n|---|---|---|---|\n");
  if (only != "zstd") {
    // Scoped to this branch so that the 1 GiB archive is freed before the zstd one is built.
    const kavtest::Bytes store = BuildArchive(1024 * MiB, 4 * MiB, "store", 64 * MiB);
    for (int threads : {1, 8}) {
      const double s = Median(store, threads, runs);
      // Sizes are binary but speeds decimal: 1 GiB in 0.5 s prints as 2.15 GB/s.
      std::printf("| 1 GiB store | %d | %.3f | %.2f |\n", threads, s, 1024 * MiB / s / 1e9);
    }
  }
  if (only == "store") return 0;
  const kavtest::Bytes zstd = BuildArchive(512 * MiB, 4 * MiB, "zstd-3", 8 * MiB);
  const double one = Median(zstd, 1, runs);
  const double eight = Median(zstd, 8, runs);
  std::printf("| 512 MiB zstd-3 | 1 | %.3f | %.2f |\n", one, 512 * MiB / one / 1e9);
  std::printf("| 512 MiB zstd-3 | 8 | %.3f | %.2f |\n", eight, 512 * MiB / eight / 1e9);
  std::printf("\nzstd speed-up on 8 threads: %.2fx\n", one / eight);
  return 0;
}
