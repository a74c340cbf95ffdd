// The .NET filter on real assemblies: finds the files below a folder that the
// engine's code detector calls .NET (IL-only images with CLI metadata), codes
// each one on its own as a KBIN stream with the "cm" method at profile 2,
// once with the dotnet filter (id 3) and once with no filter (id 0), and
// checks that both streams decode back. Prints one row per assembly (a
// Markdown table: sizes, the filter the stream records, encode CPU seconds),
// then a line "totals RAW DOTNET NONE" for scripts. The filter the stream
// records shows whether the driver kept the filter or dropped it after its
// check.
// Assemblies are coded on up to WORKERS threads (default 4), each stream on
// one thread, so the sizes do not depend on the worker count.
// With LIST, the assemblies' paths are written there, one a line, in the
// order of the table.
// Usage: bench_kavbin_dotnet FOLDER [LIST [WORKERS]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/common/thread_cpu.h"
#include "coders/kavbin/kavbinary.h"
#include "core/codec/detect.h"

namespace {

using mkav::u64;
using mkav::u8;

std::vector<u8> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The regular files below `root` in name order that hold a .NET assembly.
std::vector<std::filesystem::path> FindAssemblies(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::filesystem::path> assemblies;
  for (const auto& f : files) {
    const std::vector<u8> data = ReadFile(f);
    if (mkav::DetectCode(data.data(), data.size(), {}) == mkav::kCodeDotnet) {
      assemblies.push_back(f);
    }
  }
  return assemblies;
}

struct Coded {
  u64 size = 0;
  u8 recorded_filter = 0;
  double seconds = 0;
  bool round_trip = false;
};

// One stream of `data` with `filter` forced, "cm" at profile 2, one block
// per 4 MiB on one thread; decoded again and compared.
Coded Code(const std::vector<u8>& data, u8 filter) {
  kavbin::KavBinConfig config;
  config.filter = filter;
  config.method = 2;
  config.profile = 2;
  config.threads = 1;
  kavbin::KavBinMetrics metrics;
  Coded c;
  const double t0 = ThreadCpuSeconds();
  const std::vector<u8> stream = kavbin::kavbin_compress(data, metrics, config);
  c.seconds = ThreadCpuSeconds() - t0;
  c.size = stream.size();
  kavbin::KavBinConfig recorded;
  c.round_trip = kavbin::kavbin_decompress(stream, nullptr, &recorded, 1) == data;
  c.recorded_filter = recorded.filter;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: bench_kavbin_dotnet FOLDER [LIST [WORKERS]]\n");
    return 1;
  }
  const int workers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  const std::vector<std::filesystem::path> assemblies = FindAssemblies(argv[1]);
  if (assemblies.empty()) {
    std::fprintf(stderr, "%s: no .NET assemblies found\n", argv[1]);
    return 1;
  }
  if (argc > 2) {
    std::ofstream list(argv[2]);
    for (const auto& a : assemblies) list << a.string() << '\n';
  }

  constexpr u8 kFilterIds[2] = {3, 0};
  std::vector<u64> raw(assemblies.size());
  std::vector<Coded> coded(2 * assemblies.size());
  std::vector<std::string> failures(coded.size());
  kavbin::parallel_for(static_cast<int>(coded.size()), workers, [&](int job) {
    const std::size_t file = static_cast<std::size_t>(job) / 2;
    try {
      const std::vector<u8> data = ReadFile(assemblies[file]);
      raw[file] = data.size();
      coded[job] = Code(data, kFilterIds[job % 2]);
    } catch (const std::exception& e) {
      failures[job] = e.what();
    }
  });

  bool ok = true;
  for (std::size_t job = 0; job < coded.size(); ++job) {
    const char* filter = kavbin::kavbin_filter_name(kFilterIds[job % 2]);
    if (!failures[job].empty()) {
      std::fprintf(stderr, "%s, filter %s: %s\n", assemblies[job / 2].c_str(), filter,
                   failures[job].c_str());
      ok = false;
    } else if (!coded[job].round_trip) {
      std::fprintf(stderr, "%s, filter %s: round trip failed\n", assemblies[job / 2].c_str(),
                   filter);
      ok = false;
    }
  }
  if (!ok) return 2;

  std::printf("| assembly | bytes | dotnet filter | recorded | none | dotnet against none |"
              " encode CPU s (dotnet / none) |\n");
  std::printf("|---|---:|---:|---|---:|---:|---:|\n");
  u64 total_raw = 0, total_dotnet = 0, total_none = 0;
  for (std::size_t i = 0; i < assemblies.size(); ++i) {
    const Coded& d = coded[2 * i];
    const Coded& z = coded[2 * i + 1];
    total_raw += raw[i];
    total_dotnet += d.size;
    total_none += z.size;
    std::printf("| %s | %llu | %llu | %s | %llu | %+.2f %% | %.1f / %.1f |\n",
                assemblies[i].filename().c_str(), static_cast<unsigned long long>(raw[i]),
                static_cast<unsigned long long>(d.size),
                kavbin::kavbin_filter_name(d.recorded_filter),
                static_cast<unsigned long long>(z.size),
                100.0 * (static_cast<double>(d.size) / static_cast<double>(z.size) - 1.0),
                d.seconds, z.seconds);
  }
  std::printf("totals %llu %llu %llu\n", static_cast<unsigned long long>(total_raw),
              static_cast<unsigned long long>(total_dotnet),
              static_cast<unsigned long long>(total_none));
  return 0;
}
