// Recovery-record benchmark steps, run by bench/recovery/run.sh side by side
// with par2:
//   bench_recovery make OUT MIB            an archive of about MIB MiB
//   bench_recovery append IN OUT PERCENT   OUT = IN + a record; times the record
//   bench_recovery damage FILE SIZE PERMILLE RUNS SEED
//                                          overwrites PERMILLE/1000 of the first
//                                          SIZE bytes in RUNS runs
//   bench_recovery repair IN OUT           times finding, checking and repairing
// Times go to standard output as "seconds N".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/compress/compress.h"
#include "core/container/recovery.h"
#include "core/files/archive_file.h"
#include "tests/support/files_reader.h"

namespace {

using namespace mkav;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Puts a file's written bytes on disk.
bool SyncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_recovery: %s\n", what.c_str());
  return 1;
}

// Files of 8 MiB, three pseudo-random to one of repetitive text, so that
// the archive holds both stored and compressed blocks and comes to about
// MIB MiB.
int Make(const std::string& out, u64 mib) {
  std::vector<kavtest::Bytes> files;
  std::mt19937_64 rng(1);
  for (u64 expected = 0; expected < mib;) {
    kavtest::Bytes f(8 << 20);
    if (files.size() % 4 != 3) {
      for (auto& b : f) b = static_cast<u8>(rng());
      expected += 8;
    } else {
      for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<u8>("the quick brown fox jumps "[(i * 7 + rng() % 3) % 26]);
      expected += 1;
    }
    files.push_back(std::move(f));
  }
  kavtest::FilesReader reader(files);
  std::vector<Entry> entries = reader.Entries();
  Settings settings;
  settings.codec = "zstd-1";
  settings.threads = 8;
  FileArchiveSink sink(out);
  std::string error;
  if (!sink.is_open()) return Fail("cannot write " + out);
  if (!Compress(entries, reader, settings, sink, nullptr, &error) || !sink.Commit()) return Fail(error);
  return 0;
}

int Append(const std::string& in, const std::string& out, int percent) {
  FileArchiveSource source(in, true);
  FileArchiveSink sink(out);
  if (source.Size() == 0 || !sink.is_open()) return Fail("cannot open");
  std::vector<u8> buffer(16 << 20);
  for (u64 at = 0; at < source.Size();) {
    const u64 n = std::min<u64>(buffer.size(), source.Size() - at);
    if (!source.ReadAt(at, buffer.data(), n) || !sink.Write(buffer.data(), n)) return Fail("cannot copy");
    at += n;
  }
  // The copy goes to disk before the clock starts: the time is the record's
  // (making it and putting it on disk), not the copy's.
  if (!sink.Truncate(sink.Tell()) || !SyncFile(out + ".partial")) return Fail("cannot flush the copy");
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  if (!recovery::Append(sink, percent, &error) || !sink.Commit()) return Fail(error);
  std::printf("seconds %.3f\n", Seconds(start));
  return 0;
}

int Damage(const std::string& path, u64 size, u64 permille, u64 runs, u64 seed) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return Fail("cannot open " + path);
  std::mt19937_64 rng(seed);
  const u64 run = size * permille / 1000 / runs;
  std::vector<u8> junk(run);
  for (u64 r = 0; r < runs; ++r) {
    for (auto& b : junk) b = static_cast<u8>(rng());
    const u64 at = (size / runs) * r + rng() % (size / runs - run);
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
  }
  std::fclose(f);
  return 0;
}

int Repair(const std::string& in, const std::string& out) {
  const auto start = std::chrono::steady_clock::now();
  FileArchiveSource source(in, true);
  recovery::Layout layout;
  if (!recovery::Find(source, &layout)) return Fail("no record");
  recovery::Report report;
  std::string error;
  if (!recovery::Check(source, layout, &report, &error) || !RepairArchiveFile(source, layout, out, &report, &error)) {
    return Fail(error);
  }
  std::printf("seconds %.3f damaged %llu\n", Seconds(start), static_cast<unsigned long long>(report.damaged_shards));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv, argv + argc);
  if (argc == 4 && a[1] == "make") return Make(a[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 5 && a[1] == "append") return Append(a[2], a[3], std::atoi(argv[4]));
  if (argc == 7 && a[1] == "damage") {
    return Damage(a[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                  std::strtoull(argv[5], nullptr, 10), std::strtoull(argv[6], nullptr, 10));
  }
  if (argc == 4 && a[1] == "repair") return Repair(a[2], a[3]);
  std::fprintf(stderr, "usage: see bench/recovery/bench_recovery.cpp\n");
  return 2;
}
