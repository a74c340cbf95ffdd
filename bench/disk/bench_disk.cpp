// Disk speed: makes a tree of 100,000 small files (sizes from 64 bytes to
// 128 KiB, most of them a few KiB, in nested folders, with some empty folders
// and links) in a temporary folder, then times the disk side of an archiver
// round trip against `tar -c | tar -x` of the same tree:
//   collect  input collection of the tree
//   read     every file's contents through the disk reader, in read-ahead
//            order, into one reused block buffer
//   extract  a store archive of the tree (built in memory once beforehand, not
//            timed) through Decompress into the disk writer, into a new folder
// Prints the median of the runs of each, checks once that the extracted tree
// equals the input, and removes everything it made.
// Usage: bench_disk [runs [files]]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/cores.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/files/disk_reader.h"
#include "core/files/disk_writer.h"
#include "core/files/files.h"
#include "core/files/input_collection.h"
#include "tests/support/archive_builder.h"

namespace {

namespace fs = std::filesystem;
using mkav::u32;
using mkav::u64;
using mkav::u8;
using Bytes = std::vector<u8>;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_disk: %s\n", message.c_str());
  std::exit(1);
}

struct Random {
  u64 x;
  u64 Next() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
  // Log-uniform in [low, high).
  u64 Between(u64 low, u64 high) {
    const double f = static_cast<double>(Next() >> 11) / 9007199254740992.0;
    return static_cast<u64>(static_cast<double>(low) *
                            std::pow(static_cast<double>(high) / low, f));
  }
};

// Text-like bytes that files are cut from.
Bytes Text(u64 size) {
  static const char* kWords[] = {"int ",   "return ", "const ", "file ",  "the ",   "data ",
                                 "name ",  "(",       ");\n",   "if ",    "else ",  "{\n",
                                 "}\n",    "size ",   "index ", "buffer ", "error ", "= ",
                                 "0;\n",   "for ",    "path ",  "read ",  "write ", "  "};
  Random r{0x5EED};
  Bytes out;
  while (out.size() < size) {
    const std::string_view w = kWords[r.Next() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(size);
  return out;
}

// Sizes as in a source tree: over half below 2 KiB, about 1 in 100 above 32 KiB.
u64 FileSize(Random& r) {
  const u64 band = r.Next() % 100;
  if (band < 55) return r.Between(64, 2048);
  if (band < 90) return r.Between(2048, 8192);
  if (band < 99) return r.Between(8192, 32768);
  return r.Between(32768, 131072);
}

void WriteFile(const fs::path& path, const u8* data, u64 n) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data, n) != static_cast<ssize_t>(n) || close(fd) != 0) {
    Die("cannot write " + path.native());
  }
}

// The input tree: 8 x 10 x 25 leaf folders sharing the files, 20 empty
// folders, 50 links, a few names outside ASCII.
void MakeTree(const fs::path& root, u64 files) {
  const Bytes text = Text(1 << 20);
  Random r{42};
  std::vector<fs::path> leaves;
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 25; ++c) {
        leaves.push_back(root / ("lib" + std::to_string(a)) / ("mod" + std::to_string(b)) /
                         ("part" + std::to_string(c)));
        fs::create_directories(leaves.back());
      }
    }
  }
  for (u64 i = 0; i < files; ++i) {
    const fs::path& leaf = leaves[i % leaves.size()];
    const std::string name = (i % 997 == 0 ? "\xC3\xA9t\xC3\xA9_" : "file_") + std::to_string(i) +
                             (i % 3 == 0 ? ".c" : i % 3 == 1 ? ".h" : ".txt");
    const u64 size = FileSize(r);
    const u64 at = r.Next() % (text.size() - size);
    WriteFile(leaf / name, text.data() + at, size);
    if (i % 50 == 0) chmod((leaf / name).c_str(), 0755);
  }
  for (int i = 0; i < 20; ++i) fs::create_directories(root / "empty" / std::to_string(i));
  for (int i = 0; i < 50; ++i) {
    fs::create_symlink("../part" + std::to_string(i % 25),
                       leaves[i * 7 % leaves.size()] / ("link" + std::to_string(i)));
  }
}

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Collected {
  std::vector<mkav::Entry> entries;
  mkav::PathList paths;
};

Collected Collect(const fs::path& folder) {
  Collected c;
  std::string error;
  if (!mkav::CollectInput(folder.native(), &c.entries, &c.paths, &error, nullptr)) Die(error);
  return c;
}

// Every file's contents through the disk reader, in read-ahead order, into
// one reused block buffer as the compression's block pipeline reads them.
// Returns the bytes read.
u64 ReadAll(const Collected& c) {
  std::vector<std::pair<u32, u64>> plan;
  for (u32 i = 0; i < c.entries.size(); ++i) {
    if (c.entries[i].size != 0) plan.emplace_back(i, c.entries[i].size);
  }
  static Bytes block(64 << 20);
  u64 at = 0, total = 0;
  mkav::DiskReader reader(c.paths);
  reader.ReadAhead(plan);
  for (const auto& [index, size] : plan) {
    if (size > block.size() - at) at = 0;
    if (!reader.Read(index, 0, block.data() + at, size)) Die("cannot read " + c.entries[index].name);
    at += size;
    total += size;
  }
  return total;
}

// Every file's contents, read plainly.
std::vector<Bytes> Contents(const Collected& c) {
  std::vector<Bytes> contents(c.entries.size());
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    contents[i].resize(c.entries[i].size);
    if (!mkav::ReadFileRange(c.paths[i], 0, contents[i].data(), c.entries[i].size)) {
      Die("cannot read " + c.paths[i].native());
    }
  }
  return contents;
}

// A store archive of the collected entries with these contents.
Bytes Archive(const Collected& c, const std::vector<Bytes>& contents) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    files.emplace_back(c.entries[i].name, contents[i]);
  }
  kavtest::ArchivePlan plan = kavtest::SimpleArchive(files, "store", 4 << 20);
  for (std::size_t i = 0; i < c.entries.size(); ++i) plan.entries[i] = c.entries[i];
  return kavtest::BuildArchive(plan).bytes;
}

void Extract(mkav::MemoryArchive& source, const fs::path& out) {
  mkav::DiskWriter writer(out.native(), false);
  std::string error;
  if (!mkav::Decompress(source, mkav::UsableCores(), writer, nullptr, &error, nullptr, nullptr,
                        0)) {
    Die("extraction failed: " + error);
  }
}

void Tar(const fs::path& root, const std::string& name, const fs::path& out) {
  fs::create_directories(out);
  const std::string command = "tar -cf - -C '" + root.native() + "' '" + name + "' | tar -xf - -C '" +
                              out.native() + "'";
  if (std::system(command.c_str()) != 0) Die("tar failed");
}

// The extracted tree has the input's entries and contents.
void Check(const Collected& in, const std::vector<Bytes>& contents, const fs::path& out) {
  const Collected got = Collect(out / in.entries.front().name);
  if (got.entries.size() != in.entries.size()) Die("extracted entry count differs");
  for (std::size_t i = 0; i < in.entries.size(); ++i) {
    const mkav::Entry& a = in.entries[i];
    const mkav::Entry& b = got.entries[i];
    if (a.name != b.name || a.is_dir != b.is_dir || a.size != b.size || a.link != b.link ||
        a.permissions != b.permissions || (!a.is_dir && a.mtime != b.mtime)) {
      Die("extracted entry differs: " + a.name);
    }
    if (a.size != 0) {
      Bytes bytes(a.size);
      if (!mkav::ReadFileRange(got.paths[i], 0, bytes.data(), a.size) || bytes != contents[i]) {
        Die("extracted contents differ: " + a.name);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const u64 files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
  const fs::path base = fs::temp_directory_path() / ("kav-bench-disk-" + std::to_string(getpid()));
  const fs::path root = base / "in";
  const std::string name = "tree";
  mkav::RemoveTree(base);
  const double making = Seconds([&] { MakeTree(root / name, files); });
  std::fprintf(stderr, "made %llu files in %s in %.1f s\n", static_cast<unsigned long long>(files),
               root.c_str(), making);

  std::vector<double> collect, read, extract, tar;
  // The archive the extraction reads, made once: a stand-in for compression.
  // Every run reads it in place: copying it into each run would time the
  // system's page faults, not the disk side.
  const Collected first = Collect(root / name);
  mkav::MemoryArchive archive;
  std::vector<Bytes> contents;
  const double build = Seconds([&] {
    contents = Contents(first);
    archive = mkav::MemoryArchive(Archive(first, contents));
  });
  u64 bytes = 0;
  for (int run = 0; run < runs; ++run) {
    Collected c;
    collect.push_back(Seconds([&] { c = Collect(root / name); }));
    read.push_back(Seconds([&] { bytes = ReadAll(c); }));
    const fs::path ours = base / ("ours" + std::to_string(run));
    extract.push_back(Seconds([&] { Extract(archive, ours); }));
    if (run == 0) Check(first, contents, ours);
    mkav::RemoveTree(ours);
    const fs::path theirs = base / ("tar" + std::to_string(run));
    tar.push_back(Seconds([&] { Tar(root, name, theirs); }));
    mkav::RemoveTree(theirs);
  }
  const std::size_t entries = first.entries.size();
  mkav::RemoveTree(base);

  const double ours = Median(collect) + Median(read) + Median(extract);
  std::printf("tree: %zu entries, %.1f MiB of file contents; median of %d runs\n", entries,
              bytes / 1048576.0, runs);
  std::printf("| step | seconds |\n|---|---|\n");
  std::printf("| collect | %.3f |\n| read (read-ahead order) | %.3f |\n", Median(collect),
              Median(read));
  std::printf("| extract (Decompress + DiskWriter) | %.3f |\n", Median(extract));
  std::printf("| **collect + read + extract** | **%.3f** |\n", ours);
  std::printf("| tar -c \\| tar -x | %.3f |\n", Median(tar));
  std::printf("| (reading plainly and building the store archive, once, not counted) | %.3f |\n",
              build);
  std::printf("\nratio tar / ours: %.2f (%s)\n", Median(tar) / ours,
              ours <= Median(tar) ? "at least as fast as tar" : "slower than tar");
  return 0;
}
