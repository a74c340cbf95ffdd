// How soon a cancelled job stops: compresses a folder (or tests an archive),
// sets the cancel flag once the process has used a given number of processor
// seconds, and prints how much work was still done after it: processor and
// wall seconds until the call returned, and the progress counter's growth.
// With KAV_CANCEL_STACKS set, the stacks of every thread still running a
// second after the flag are printed by gdb, to find the loops that do not
// look at the flag.
// Usage: bench_cancel c FOLDER TIER|codec=NAME THREADS SECONDS...
//        bench_cancel t ARCHIVE THREADS SECONDS...
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/compress/compress.h"
#include "core/container/decompress.h"
#include "core/container/entry_io.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/files/archive_file.h"
#include "core/files/disk_reader.h"
#include "core/files/input_collection.h"

namespace {

using mkav::u64;
using Clock = std::chrono::steady_clock;

double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs `call` while a watcher sets `cancel` after `seconds` of processor time.
void Measure(double seconds, std::atomic<bool>& cancel, const std::atomic<u64>& progress,
             u64 total, const std::function<std::string()>& call) {
  std::atomic<bool> returned{false};
  double cpu_at = 0;
  u64 progress_at = 0;
  Clock::time_point wall_at;
  bool set = false;
  const double start = ProcessCpu();
  std::thread watcher([&] {
    while (!returned.load() && ProcessCpu() - start < seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (returned.load()) return;
    progress_at = progress.load();
    wall_at = Clock::now();
    cpu_at = ProcessCpu();
    set = true;
    cancel.store(true);
    if (std::getenv("KAV_CANCEL_STACKS") == nullptr) return;
    for (int look = 0; look < 20 && !returned.load(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      if (returned.load()) return;
      std::fprintf(stderr, "-- %.1f s after the flag:\n", Since(wall_at));
      const std::string command = "gdb -p " + std::to_string(getpid()) +
                                  " -batch -ex 'thread apply all bt 14' 2>/dev/null | grep -E "
                                  "'^(Thread|#)' 1>&2";
      if (std::system(command.c_str()) != 0) return;
    }
  });
  const std::string result = call();
  returned.store(true);
  watcher.join();
  if (!set) {
    std::printf("%6.1f s: ended before the flag (%s)\n", seconds, result.c_str());
    return;
  }
  std::printf("%6.1f s: flag at %5.1f%% of the input; after it %.2f s wall, %.2f s processor, "
              "%.2f MB progress; %s\n",
              seconds, total ? 100.0 * static_cast<double>(progress_at) / total : 0.0,
              Since(wall_at), ProcessCpu() - cpu_at,
              static_cast<double>(progress.load() - progress_at) / 1e6, result.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "c" || argc < 6) && (mode != "t" || argc < 5)) {
    std::fprintf(stderr,
                 "usage: bench_cancel c FOLDER TIER|codec=NAME THREADS SECONDS...\n"
                 "       bench_cancel t ARCHIVE THREADS SECONDS...\n");
    return 2;
  }
  const int first = mode == "c" ? 5 : 4;
  for (int a = first; a < argc; ++a) {
    const double seconds = std::atof(argv[a]);
    std::atomic<bool> cancel{false};
    std::atomic<u64> progress{0};
    if (mode == "c") {
      std::vector<mkav::Entry> entries;
      mkav::PathList paths;
      std::string error;
      if (!mkav::CollectInputs({argv[2]}, &entries, &paths, &error, nullptr)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      u64 total = 0;
      for (const mkav::Entry& e : entries) total += e.size;
      mkav::Settings settings;
      const std::string level = argv[3];
      if (level.rfind("codec=", 0) == 0) {
        settings.codec = level.substr(6);
      } else {
        settings.tier = mkav::FindTier(level);
        if (settings.tier == nullptr) return 2;
      }
      settings.threads = std::atoi(argv[4]);
      settings.cancel = &cancel;
      settings.progress = &progress;
      Measure(seconds, cancel, progress, total, [&] {
        mkav::DiskReader reader(paths, entries);
        mkav::MemoryArchive sink;
        std::string message;
        const bool ok = mkav::Compress(entries, reader, settings, sink, nullptr, &message);
        return ok ? std::string("finished") : message;
      });
    } else {
      mkav::FileArchiveSource source(argv[2]);
      Measure(seconds, cancel, progress, 0, [&] {
        mkav::NullWriter writer;
        std::string message;
        const bool ok = mkav::Decompress(source, std::atoi(argv[3]), writer, nullptr, &message,
                                         &progress, &cancel, 0);
        return ok ? std::string("finished") : message;
      });
    }
  }
  return 0;
}
