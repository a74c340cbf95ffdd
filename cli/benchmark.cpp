/*
 * Measures configurations against each other on the same collected input: the entries are gathered
 * once and one disk reader serves every row, first as the source for compression and then as the
 * reference for the decoded files. Each configuration gets fresh settings and a fresh in-memory
 * archive, so no row inherits another's result. A failed row is recorded and the loop goes on,
 * while an unknown configuration ends the command at once.
 */
#include "cli/benchmark.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cli/listing.h"
#include "cli/pipes.h"
#include "cli/system.h"
#include "cli/terminal.h"
#include "core/compress/compress.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/files/disk_reader.h"
#include "core/files/input_collection.h"
#include "core/foreign/convert.h"

namespace mkav::cli {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The settings of one configuration; false (message printed) when it names
// no tier and no codec.
bool ConfigSettings(const Args& args, const std::string& config, Settings* settings) {
  *settings = args.settings;
  // A codec given on the command line must not carry over into a row that names a tier; a codec
  // row keeps the tier from `args`.
  settings->codec.clear();
  if (!config.empty() && config[0] == '-') {
    settings->tier = FindTier(config.substr(1));
    if (settings->tier != nullptr) return true;
    std::fprintf(stderr, "unknown tier %s\n", Printable(config).c_str());
    return false;
  }
  settings->codec = config;
  if (UnknownCodec(*settings).empty()) return true;
  std::fprintf(stderr, "unknown codec %s\n", Printable(config).c_str());
  return false;
}

// Decodes the archive and compares every file with the input; the status
// text: "ok" or the failure.
std::string RoundTrip(MemoryArchive& archive, const Settings& settings, EntryReader& input) {
  CompareWriter writer(&input);
  std::string error;
  if (!Decompress(archive, settings.threads, writer, nullptr, &error, nullptr, nullptr,
                  settings.memory)) {
    return error;
  }
  return "ok";
}

}  // namespace

int BenchmarkCommand(const Args& args) {
  std::vector<Entry> entries;
  mkav::PathList paths;
  std::string error;
  if (!CollectInput(args.words[0], &entries, &paths, &error, nullptr)) {
    std::fprintf(stderr, "%s\n", Printable(error).c_str());
    return 2;
  }
  DiskReader reader(paths);
  std::vector<std::string> configs = args.bench_configs;
  if (configs.empty()) configs = {"-fast", "-balanced"};
  u64 total = 0;
  for (const Entry& e : entries) total += e.size;
  const int threads = args.settings.threads;
  std::printf("%s (%llu bytes in %zu entries), %d thread%s\n", Printable(args.Shown()).c_str(),
              static_cast<unsigned long long>(total), entries.size(), threads,
              threads >= 2 ? "s" : "");
  bool failed = false;
  for (const std::string& config : configs) {
    Settings settings;
    if (!ConfigSettings(args, config, &settings)) return 1;
    // Every row starts from the list as collected, and the copy is made before the clock starts so
    // that it does not count as compression time.
    std::vector<Entry> copy = entries;
    MemoryArchive archive;
    ArchiveInfo info;
    const auto t0 = Clock::now();
    const bool compressed = Compress(copy, reader, settings, archive, &info, &error);
    const auto t1 = Clock::now();
    // `error` is shared by all rows, so it is read only when this row's compression failed.
    const std::string status = compressed ? RoundTrip(archive, settings, reader) : error;
    const auto t2 = Clock::now();
    failed = failed || status != "ok";
    const double size = static_cast<double>(archive.Size());
    // Both speeds divide the uncompressed size, in units of 10^6 bytes: 10,000,000 bytes packed to
    // 2,500,000 in 0.5 s print x4.000 and 20.00 MB/s. An empty archive prints x0.000 instead of
    // dividing by zero.
    std::printf("  %-16s %12zu  x%.3f  %8.2f MB/s  %8.2f MB/s  %s\n", Printable(config).c_str(),
                static_cast<size_t>(archive.Size()), size == 0 ? 0.0 : total / size,
                total / 1e6 / Seconds(t0, t1), total / 1e6 / Seconds(t1, t2),
                Printable(status).c_str());
    if (args.verbose && compressed) PrintInfo(info, false);
    std::fflush(stdout);
  }
  std::printf("  peak memory %.0f MB\n", PeakMemoryMB());
  return failed ? 3 : 0;
}

}  // namespace mkav::cli
