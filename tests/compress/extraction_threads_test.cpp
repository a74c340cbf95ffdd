// Extraction runs every thread of its job on one pool of as many threads as it
// is given: the decoding of blocks, the rebuilding of files from their
// compressed streams and the loops inside a rebuild. However many files are
// rebuilt, no more threads than that start, and no more than that run beside
// the calling thread at any moment the writer sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/common/worker_pool.h"
#include "core/compress/compress.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/files_reader.h"
#include "tests/support/host.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

Bytes Slice(const Bytes& from, std::size_t at, std::size_t n) {
  at %= from.size() - n;
  return Bytes(from.begin() + static_cast<std::ptrdiff_t>(at),
               from.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Gzipped pages, one stream each, and zips of four members, one rebuilt file
// with four streams each.
struct Folder {
  std::vector<Entry> entries;
  std::vector<Bytes> files;

  void Add(const std::string& name, Bytes data) {
    Entry e;
    e.name = name;
    e.size = data.size();
    e.permissions = 0644;
    entries.push_back(e);
    files.push_back(std::move(data));
  }
};

Folder ManyRebuiltFiles() {
  const Bytes& text = kavtest::SampleText();
  Folder f;
  for (int i = 0; i < 240; ++i) {
    f.Add("man/" + std::to_string(i) + ".1.gz",
          kavtest::GzipMember(Slice(text, static_cast<std::size_t>(i) * 7919, 1500 + i)));
  }
  for (int i = 0; i < 12; ++i) {
    std::vector<kavtest::ZipMember> members;
    for (int m = 0; m < 4; ++m) {
      members.push_back({"m" + std::to_string(m) + ".txt",
                         Slice(text, static_cast<std::size_t>(i * 4 + m) * 104729, 3000 + m)});
    }
    f.Add("zip/" + std::to_string(i) + ".zip", kavtest::Zip(members));
  }
  return f;
}

// A memory writer that counts the threads of the process at every write and
// commit: the moments rebuilds run beside the writing thread.
class Watcher : public kavtest::MemoryWriter {
 public:
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override {
    Look();
    return MemoryWriter::Write(id, data, n, error);
  }
  bool Commit(u64 id, std::string* error) override {
    Look();
    return MemoryWriter::Commit(id, error);
  }
  int most = 0;

 private:
  void Look() { most = std::max(most, kavtest::ThreadCount()); }
};

TEST(ExtractionThreads, ManyRebuiltFilesStartNoMoreThreadsThanThePool) {
  Folder in = ManyRebuiltFiles();
  kavtest::FilesReader reader(in.files);
  MemoryArchive archive;
  Settings settings;
  settings.tier = FindTier("fast");
  settings.threads = 4;
  ArchiveInfo made;
  std::string error;
  ASSERT_TRUE(Compress(in.entries, reader, settings, archive, &made, &error)) << error;
  ASSERT_GE(made.recipes.size(), 250u) << "the files are rebuilt from their streams";

  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    const u64 before = PoolThreadsStarted();
    const int running = kavtest::ThreadCount();
    MemoryArchive source(archive.bytes());
    Watcher out;
    ASSERT_TRUE(Decompress(source, threads, out, nullptr, &error, nullptr, nullptr, 0)) << error;
    EXPECT_LE(PoolThreadsStarted() - before, static_cast<u64>(threads));
    EXPECT_LE(out.most - running, threads);
    EXPECT_TRUE(out.faults.empty());
    ASSERT_EQ(out.files.size(), in.files.size());
    for (std::size_t i = 0; i < in.files.size(); ++i) {
      EXPECT_TRUE(out.files[in.entries[i].name] == in.files[i]) << in.entries[i].name;
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
