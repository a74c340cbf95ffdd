#include "core/files/disk_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/container/archive_format.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"
#include "core/files/settings_system.h"
#include "tests/support/archive_builder.h"
#include "tests/support/host.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;
using kavtest::Bytes;

constexpr u64 kMiB = 1 << 20;

constexpr u64 kHugeFile = 300 * kMiB;

struct Item {
  Entry entry;
  Bytes data;
};

Item FileItem(const std::string& name, Bytes data, i64 mtime = 0, i32 permissions = -1) {
  Item item;
  item.entry.name = name;
  item.entry.size = data.size();
  item.entry.mtime = mtime;
  item.entry.permissions = permissions;
  item.data = std::move(data);
  return item;
}

Item FolderItem(const std::string& name, i32 permissions = -1) {
  Item item;
  item.entry.name = name;
  item.entry.is_dir = true;
  item.entry.permissions = permissions;
  return item;
}

Item LinkItem(const std::string& name, const std::string& target) {
  Item item;
  item.entry.name = name;
  item.entry.link = target;
  return item;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The items as an archive: every non-empty file in one stream, stored in
// blocks of `block_size`.
kavtest::ArchivePlan PlanOf(const std::vector<Item>& items, u64 block_size = kMiB,
                           const std::string& codec = "store") {
  kavtest::ArchivePlan plan;
  StreamReport stream;
  kavtest::BlockPlan block;
  block.codec = codec;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    plan.entries.push_back(item.entry);
    if (item.entry.is_dir || !item.entry.link.empty() || item.data.empty()) continue;
    stream.members.push_back(static_cast<u32>(i));
    stream.size += item.data.size();
    for (u64 offset = 0; offset < item.data.size();) {
      const u64 take = std::min<u64>(item.data.size() - offset, block_size - block.raw.size());
      block.raw.insert(block.raw.end(), item.data.begin() + offset,
                       item.data.begin() + offset + take);
      offset += take;
      if (block.raw.size() == block_size) {
        plan.blocks.push_back(std::move(block));
        block = kavtest::BlockPlan{};
        block.codec = codec;
      }
    }
  }
  if (!block.raw.empty()) plan.blocks.push_back(std::move(block));
  if (!stream.members.empty()) plan.streams.push_back(std::move(stream));
  return plan;
}

Bytes ArchiveOf(const std::vector<Item>& items, u64 block_size = kMiB,
                const std::string& codec = "store") {
  return kavtest::BuildArchive(PlanOf(items, block_size, codec)).bytes;
}

struct Extraction {
  bool ok = false;
  std::string error;
};

Extraction Extract(Bytes archive, EntryWriter& writer, int threads = 4,
                   const std::atomic<bool>* cancel = nullptr) {
  MemoryArchive source(std::move(archive));
  Extraction result;
  result.ok = Decompress(source, threads, writer, nullptr, &result.error, nullptr, cancel, 0);
  return result;
}

// Extracts with a writer of its own, destroyed before returning.
Extraction ExtractInto(const fs::path& target, const std::vector<Item>& items, bool force) {
  DiskWriter writer(target.string(), force);
  return Extract(ArchiveOf(items), writer);
}

Bytes ReadAll(const fs::path& path) { return kavtest::ReadFileBytes(path.string()); }

// True when the file holds exactly `expected`; read in pieces, so that a
// huge file needs no second copy in memory.
bool HoldsExactly(const fs::path& path, const Bytes& expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Bytes piece(kMiB);
  u64 offset = 0;
  bool same = true;
  while (same) {
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    same = got <= expected.size() - offset &&
           std::memcmp(piece.data(), expected.data() + offset, got) == 0;
    offset += got;
  }
  return same && offset == expected.size();
}

// Every name below `root`, relative and '/'-separated; links are not followed.
std::set<std::string> Listing(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    names.insert(it->path().lexically_relative(root).generic_string());
  }
  return names;
}

// The names the items make: their own and every folder on their way (a
// link's only where links are made).
std::set<std::string> NamesOf(const std::vector<Item>& items) {
  std::set<std::string> names;
  for (const Item& item : items) {
    const std::string& name = item.entry.name;
    if (!item.entry.link.empty() && !CanMakeLinks()) continue;
    for (std::size_t i = name.find('/'); i != std::string::npos; i = name.find('/', i + 1)) {
      names.insert(name.substr(0, i));
    }
    names.insert(name);
  }
  return names;
}

// Checks that each file of `written` (name to bytes) holds exactly its
// bytes under `target`; the names they make, folders on their way included.
std::set<std::string> ExpectWritten(const fs::path& target,
                                    const std::map<std::string, Bytes>& written) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : written) {
    names.merge(NamesOf({FileItem(name, bytes)}));
    EXPECT_TRUE(HoldsExactly(target / PathFromUtf8(name), bytes)) << name;
  }
  return names;
}

// Checks that every item came out as it went in.
void ExpectExtracted(const fs::path& target, const std::vector<Item>& items) {
  for (const Item& item : items) {
    const Entry& e = item.entry;
    if (!e.link.empty() && !CanMakeLinks()) continue;  // none to check
    const fs::path path = target / PathFromUtf8(e.name);
    const PathFacts facts = FactsOf(path, false);
    ASSERT_EQ(facts.error, 0) << e.name;
    if (e.is_dir) {
      EXPECT_EQ(facts.type, fs::file_type::directory) << e.name;
    } else if (!e.link.empty()) {
      ASSERT_EQ(facts.type, fs::file_type::symlink) << e.name;
      EXPECT_EQ(fs::read_symlink(path).string(), e.link) << e.name;
      continue;
    } else {
      ASSERT_EQ(facts.type, fs::file_type::regular) << e.name;
      EXPECT_EQ(facts.size, item.data.size()) << e.name;
      EXPECT_TRUE(HoldsExactly(path, item.data)) << e.name;
      if (e.mtime != 0) {
        EXPECT_EQ(facts.mtime, kavtest::KeptFileTime(e.mtime)) << e.name;
      }
    }
    if (e.permissions >= 0 && kavtest::PermissionBitsKept()) {
      EXPECT_EQ(facts.mode, e.permissions) << e.name;
    }
  }
}

bool HasStaging(const fs::path& target) {
  for (const std::string& name : Listing(target)) {
    if (name.starts_with(".mkav-extract-")) return true;
  }
  return false;
}

// Large but quick to code: every 4 KiB begins with its own offset, so a
// chunk written in the wrong place shows.
Bytes Numbered(u64 size) {
  Bytes data(size);
  for (u64 offset = 0; offset + 8 <= size; offset += 4096) {
    std::memcpy(data.data() + offset, &offset, 8);
  }
  return data;
}

// A real tree: nested, empty and read-only folders, Unicode names, names
// differing only in case (where the file system in `folder` keeps both),
// empty and one-byte files, files over several chunks and one huge file,
// links to files, folders and nothing, exact times (also before 1970) and
// permission bits.
std::vector<Item> RealTree(const kavtest::TempFolder& folder, u64 huge_size) {
  std::vector<Item> items = {
      FolderItem("bin", 0555),
      FolderItem("docs", 0755),
      FolderItem("docs/empty", 0700),
      FolderItem("src", 0750),
      FolderItem("src/deep/er/est"),
      FolderItem("\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB9", 0711),
      LinkItem("links/to-file", "../docs/licence.txt"),
      LinkItem("links/to-folder", "../src"),
      LinkItem("top", "docs/empty"),
      LinkItem("dangling", "nothing-here"),
      FileItem("bin/tool", kavtest::SampleElf(), 1700000000123456789, 0755),
      FileItem("docs/licence.txt", kavtest::SampleText(), 1600000000000000001, 0644),
      FileItem("docs/read-only.txt", Text("keep me"), -1234567890123456789, 0444),
      FileItem("src/deep/er/est/code.cpp", kavtest::SampleSource(), 1500000000999999999, 0600),
      FileItem("\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB9/"
               "\xE7\x94\xBB\xE5\x83\x8F.bmp",
               kavtest::SampleImage(), 1400000000000000000, 0640),
      FileItem("data/compressed.bin", kavtest::SampleCompressed(), 1300000000000000000, 0644),
      FileItem("data/random.bin", kavtest::SampleRandom(3 * kMiB + 17, 7), 1200000000000000000, 0604),
      FileItem("data/chunk.bin", kavtest::SampleRandom(kMiB, 8), 1100000000000000000, 0644),
      FileItem("empty.txt", {}, 1000000000000000000, 0644),
      FileItem("one", Text("1"), 900000000000000000, 0644),
      FileItem("README", Text("upper"), 0, 0644),
  };
  if (!folder.FoldsCase()) items.push_back(FileItem("readme", Text("lower"), 0, 0644));
  if (huge_size > 0) {
    items.push_back(FileItem("big/huge.bin", Numbered(huge_size), 1650000000000000000, 0644));
  }
  return items;
}

TEST(DiskWriter, RealTreeComesBackEqual) {
  kavtest::TempFolder dir{"disk-writer"};
  const fs::path target = dir.path() / "new" / "target";
  const std::vector<Item> items = RealTree(dir, kHugeFile);
  Bytes archive = ArchiveOf(items, 16 * kMiB, "zstd-1");
  {
    DiskWriter writer(target.string(), false);
    writer.set_threads(8);
    const Extraction result = Extract(std::move(archive), writer);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(writer.failed);
    EXPECT_EQ(writer.files(), dir.FoldsCase() ? 12 : 13);
    EXPECT_EQ(writer.replaced(), 0);
    EXPECT_EQ(writer.links_made, CanMakeLinks() ? 4 : 0);
    EXPECT_EQ(writer.links_skipped, CanMakeLinks() ? 0 : 4);
    EXPECT_TRUE(writer.refused.empty());
  }
  ExpectExtracted(target, items);
  // Nothing else: no staging folder, no temporary file.
  EXPECT_EQ(Listing(target), NamesOf(items));
}

TEST(DiskWriter, OneThreadWritesOnTheCallingThread) {
  kavtest::TempFolder dir{"disk-writer"};
  const std::vector<Item> items = RealTree(dir, 0);
  // Counts the threads of the process at every call of the writer.
  struct Watcher : EntryWriter {
    explicit Watcher(DiskWriter& inner) : inner(inner) {}
    void Look() { most = std::max(most, kavtest::ThreadCount()); }
    bool Directory(const Entry& e, std::string* error) override { return inner.Directory(e, error); }
    bool Open(u64 id, const Entry& e, std::string* error) override { return inner.Open(id, e, error); }
    bool Write(u64 id, const u8* data, u64 n, std::string* error) override {
      Look();
      return inner.Write(id, data, n, error);
    }
    bool Close(u64 id, std::string* error) override { return inner.Close(id, error); }
    bool Commit(u64 id, std::string* error) override {
      const bool ok = inner.Commit(id, error);
      Look();
      return ok;
    }
    void Abort(u64 id) override { inner.Abort(id); }
    bool Link(const Entry& e, std::string* error) override { return inner.Link(e, error); }
    bool Finish(std::string* error) override {
      Look();
      return inner.Finish(error);
    }
    DiskWriter& inner;
    int most = 0;
  };
  DiskWriter writer((dir.path() / "t").string(), false);
  writer.set_threads(1);
  Watcher watcher(writer);
  const int before = kavtest::ThreadCount();
  const Extraction result = Extract(ArchiveOf(items), watcher, 1);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(watcher.most, before);
  ExpectExtracted(dir.path() / "t", items);
}

TEST(DiskWriter, ExistingNamesNeedForce) {
  struct Case {
    const char* what;
    Item item;
  };
  const Case cases[] = {
      {"small file", FileItem("a.txt", Text("new contents"), 0, 0644)},
      {"staged file", FileItem("big.bin", kavtest::SampleRandom(3 * kMiB, 1), 0, 0644)},
      {"empty file", FileItem("e", {}, 0, 0644)},
      {"link", LinkItem("l", "a.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.item.entry.link.empty() && !CanMakeLinks()) continue;  // made on Linux and macOS only
    kavtest::TempFolder dir{"disk-writer"};
    const fs::path existing = dir.path() / c.item.entry.name;
    {
      std::ofstream out(existing, std::ios::binary);
      out << "old";
      ASSERT_TRUE(out.good());
    }
    {
      DiskWriter writer(dir.path().string(), false);
      const Extraction result = Extract(ArchiveOf({c.item}), writer);
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, c.item.entry.name + " exists (use -f to replace it)");
      EXPECT_TRUE(writer.failed);
    }
    EXPECT_EQ(ReadAll(existing), Text("old"));
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{c.item.entry.name});
    {
      DiskWriter writer(dir.path().string(), true);
      const Extraction result = Extract(ArchiveOf({c.item}), writer);
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(writer.replaced(), 1);
    }
    ExpectExtracted(dir.path(), {c.item});
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{c.item.entry.name});
  }
}

TEST(DiskWriter, DamagedArchiveKeepsCommittedFilesAndLeavesNothingElse) {
  kavtest::TempFolder dir{"disk-writer"};
  const std::vector<Item> items = {
      FileItem("one.bin", kavtest::SampleRandom(kMiB + kMiB / 2, 1)),
      FileItem("two.bin", kavtest::SampleRandom(3 * kMiB, 2)),
      FileItem("three.txt", Text("small")),
  };
  kavtest::ArchivePlan plan = PlanOf(items);
  plan.blocks[3].crc = 12345;  // inside two.bin
  const fs::path target = dir.path() / "t";
  {
    DiskWriter writer(target.string(), false);
    const Extraction result = Extract(kavtest::BuildArchive(plan).bytes, writer);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("checksum mismatch"), std::string::npos) << result.error;
    EXPECT_FALSE(writer.failed);  // archive damage, not a writing failure
  }
  // The damaged two.bin goes, staged bytes and all; the files of the sound
  // blocks around it stay.
  EXPECT_EQ(Listing(target), (std::set<std::string>{"one.bin", "three.txt"}));
  EXPECT_EQ(ReadAll(target / "one.bin"), items[0].data);
  EXPECT_EQ(ReadAll(target / "three.txt"), items[2].data);
}

TEST(DiskWriter, CancelledExtractionLeavesOnlyWholeFiles) {
  kavtest::TempFolder dir{"disk-writer"};
  const std::vector<Item> items = {
      FileItem("a", kavtest::SampleRandom(kMiB + 5, 1)),
      FileItem("b", kavtest::SampleRandom(3 * kMiB, 2)),
      FileItem("c", kavtest::SampleRandom(3 * kMiB, 3)),
      FileItem("d", Text("small")),
  };
  std::atomic<bool> cancel{false};
  // Raises the cancel flag after the first commit.
  struct Canceller : EntryWriter {
    Canceller(EntryWriter& inner, std::atomic<bool>& cancel) : inner(inner), cancel(cancel) {}
    bool Directory(const Entry& e, std::string* error) override { return inner.Directory(e, error); }
    bool Open(u64 id, const Entry& e, std::string* error) override { return inner.Open(id, e, error); }
    bool Write(u64 id, const u8* data, u64 n, std::string* error) override {
      return inner.Write(id, data, n, error);
    }
    bool Close(u64 id, std::string* error) override { return inner.Close(id, error); }
    bool Commit(u64 id, std::string* error) override {
      cancel = true;
      return inner.Commit(id, error);
    }
    void Abort(u64 id) override { inner.Abort(id); }
    bool Finish(std::string* error) override { return inner.Finish(error); }
    EntryWriter& inner;
    std::atomic<bool>& cancel;
  };
  const fs::path target = dir.path() / "t";
  {
    DiskWriter writer(target.string(), false);
    Canceller canceller(writer, cancel);
    const Extraction result = Extract(ArchiveOf(items), canceller, 1, &cancel);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "cancelled");
  }
  const std::set<std::string> left = Listing(target);
  EXPECT_EQ(ReadAll(target / "a"), items[0].data);
  EXPECT_EQ(left, std::set<std::string>{"a"});
}

TEST(DiskWriter, FailedPlacingIsReportedAndEarlierFilesStay) {
  kavtest::TempFolder dir{"disk-writer"};
  const fs::path target = dir.path();
  // Files stand where the folders of a/x and b/y would have to be.
  for (const char* name : {"a", "b"}) std::ofstream(target / name, std::ios::binary);
  const Bytes big = kavtest::SampleRandom(2 * kMiB, 4);
  {
    DiskWriter writer(target.string(), false);
    writer.set_threads(8);
    std::string error;
    const char* names[] = {"first", "a/x", "b/y"};
    for (u64 id = 0; id < 3; ++id) {
      Entry e;
      e.name = names[id];
      e.size = big.size();
      ASSERT_TRUE(writer.Open(id, e, &error)) << error;
    }
    for (u64 id = 0; id < 3; ++id) {
      ASSERT_TRUE(writer.Write(id, big.data(), big.size(), &error)) << error;
    }
    for (u64 id = 0; id < 3; ++id) {
      if (!writer.Close(id, &error) || !writer.Commit(id, &error)) break;
    }
    EXPECT_FALSE(writer.Settled(&error));
    EXPECT_EQ(error, "cannot write " + ShownName(target / "a/x") + ": " +
                         kavtest::SystemWords(ENOTDIR, kavtest::kWinDirectoryInvalid));
    EXPECT_TRUE(writer.failed);
    EXPECT_EQ(writer.files(), 1);
  }
  EXPECT_EQ(ReadAll(target / "first"), big);
  EXPECT_EQ(Listing(target), (std::set<std::string>{"a", "b", "first"}));
}

TEST(DiskWriter, CallsOutOfOrderFail) {
  struct Case {
    std::string message;  // "%" for the target folder
    std::function<bool(DiskWriter&, std::string*)> calls;
  };
  Entry file;
  file.name = "x";
  file.size = 3;
  Entry folder_x;
  folder_x.name = "x";
  folder_x.is_dir = true;
  const u8 bytes[3] = {1, 2, 3};
  const Case cases[] = {
      {"file written out of order",
       [&](DiskWriter& w, std::string* e) { return w.Write(7, bytes, 3, e); }},
      {"file written out of order",
       [&](DiskWriter& w, std::string* e) {
         return w.Open(1, file, e) && w.Close(1, e) && w.Write(1, bytes, 3, e);
       }},
      {"file closed out of order",
       [&](DiskWriter& w, std::string* e) {
         return w.Open(1, file, e) && w.Close(1, e) && w.Close(1, e);
       }},
      {"file committed out of order",
       [&](DiskWriter& w, std::string* e) {
         return w.Open(1, file, e) && w.Write(1, bytes, 3, e) && w.Commit(1, e);
       }},
      {"cannot create folder %: " + kavtest::SystemWords(ENOTDIR, kavtest::kWinDirectoryInvalid),
       [&](DiskWriter& w, std::string* e) {
         return w.Open(1, file, e) && w.Write(1, bytes, 3, e) && w.Close(1, e) &&
                w.Commit(1, e) && w.Directory(folder_x, e);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    kavtest::TempFolder dir{"disk-writer"};
    DiskWriter writer(dir.path().string(), false);
    std::string error;
    EXPECT_FALSE(c.calls(writer, &error));
    std::string expected = c.message;
    if (const std::size_t at = expected.find('%'); at != std::string::npos) {
      expected.replace(at, 1, ShownName(dir.path() / "x"));
    }
    EXPECT_EQ(error, expected);
    EXPECT_TRUE(writer.failed);
  }
}

// What the file system refuses is reported with the full path it refused and
// the system's reason: a name too long, a full disk (here a file-size limit),
// a target folder that cannot be made.
TEST(DiskWriter, SystemFailuresNameTheFullPathAndTheReason) {
  const std::string long_name(300, 'n');
  struct Case {
    const char* what;
    std::string folder;  // below the temporary folder
    std::vector<Item> items;
    std::string path;    // below the temporary folder
    std::string message;
  };
  const Case cases[] = {
      {"a file name too long", "out", {FileItem(long_name, Text("data"))}, "out/" + long_name,
       "cannot write %: File name too long"},
      {"a folder name too long", "out", {FolderItem("d/" + long_name)}, "out/d/" + long_name,
       "cannot create folder %: File name too long"},
      {"a full disk", "out", {FileItem("small", Text("x")), FileItem("big", Numbered(2 * kMiB))},
       "out/big", "cannot write %: File too large"},
      {"a target that cannot be made", "file/out", {FileItem("a", Text("x"))}, "file/out",
       "cannot write in %: " + kavtest::SystemWords(ENOTDIR, kavtest::kWinDirectoryInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kavtest::TempFolder dir{"disk-writer"};
    std::ofstream(dir.path() / "file", std::ios::binary);
    Extraction result;
    std::string left;
    {
      // Writes past 1 MiB fail as on a full disk, with a reason of their own.
      const kavtest::FileSizeLimit limit(kMiB);
      if (!limit.active() && c.items.size() > 1) continue;  // no such limit on this system
      DiskWriter writer((dir.path() / c.folder).string(), false);
      result = Extract(ArchiveOf(c.items), writer);
      left = writer.FilesLeft();
    }
    EXPECT_FALSE(result.ok);
    std::string expected = c.message;
    expected.replace(expected.find('%'), 1, ShownName(dir.path() / c.path));
    if (c.path.size() > 255 && !kavtest::LongNamesSayTooLong()) {
      // The path is named all the same; the system's reason is its own.
      expected.erase(expected.rfind(": ") + 2);
      EXPECT_EQ(result.error.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(result.error, expected);
    }
    // The files placed before the failure stay, and the writer says so.
    EXPECT_EQ(left, c.items.size() > 1 ? "1 file stays in " + ShownName(dir.path() / "out") : "");
  }
}

// Names the target folder cannot tell apart: on a folder that folds case
// (the system's own, or this stand-in where it keeps both), and for the
// same name twice anywhere, the later is written under a name of its own,
// "stem (n).ext" with the first n that names nothing else of the archive and
// nothing on disk, a folder with everything in it; nothing of the archive
// is written over, with force or without, and every run gives the same
// names.
TEST(DiskWriter, NamesTheFolderCannotTellApartAreWrittenUnderOthers) {
  const Bytes big = Numbered(2 * kMiB);
  const std::string apart = ": this folder does not tell its name from another in the archive";
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::vector<std::string> on_disk;  // files there before
    std::map<std::string, Bytes> written;
    std::vector<std::string> renamed;
  };
  const Case cases[] = {
      {"small, then small",
       {FileItem("README", Text("upper")), FileItem("readme", Text("lower"))},
       {},
       {{"README", Text("upper")}, {"readme (2)", Text("lower")}},
       {"readme was written as readme (2)" + apart}},
      {"large, then small",
       {FileItem("Big.bin", big), FileItem("BIG.BIN", Text("last"))},
       {},
       {{"Big.bin", big}, {"BIG (2).BIN", Text("last")}},
       {"BIG.BIN was written as BIG (2).BIN" + apart}},
      {"folders of files",
       {FileItem("a/Notes", Text("first")), FileItem("A/NOTES", big),
        FileItem("A/more", Text("m"))},
       {},
       {{"a/Notes", Text("first")}, {"A (2)/NOTES", big}, {"A (2)/more", Text("m")}},
       {"A was written as A (2)" + apart}},
      {"folder entries",
       {FolderItem("dir"), FolderItem("Dir"), FileItem("Dir/y", Text("y")),
        FileItem("dir/x", Text("x"))},
       {},
       {{"dir/x", Text("x")}, {"Dir (2)/y", Text("y")}},
       {"Dir was written as Dir (2)" + apart}},
      {"the same name twice",
       {FileItem("same", Text("one")), FileItem("same", Text("two"))},
       {},
       {{"same", Text("one")}, {"same (2)", Text("two")}},
       {"same was written as same (2): the archive holds another entry of that name"}},
      {"a name another entry has",
       {FileItem("x.txt", Text("x")), FileItem("X.txt", Text("X")),
        FileItem("X (2).txt", Text("own"))},
       {},
       {{"x.txt", Text("x")}, {"X (3).txt", Text("X")}, {"X (2).txt", Text("own")}},
       {"X.txt was written as X (3).txt" + apart}},
      {"names taken by the archive and on disk",
       {FileItem("x.txt", Text("x")), FileItem("X (2).txt", Text("own")),
        FileItem("X.txt", Text("X")), FileItem(".profile", Text("p")),
        FileItem(".PROFILE", Text("P"))},
       {"X (3).txt"},
       {{"x.txt", Text("x")}, {"X (2).txt", Text("own")}, {"X (4).txt", Text("X")},
        {".profile", Text("p")}, {".PROFILE (2)", Text("P")}},
       {"X.txt was written as X (4).txt" + apart, ".PROFILE was written as .PROFILE (2)" + apart}},
  };
  for (const Case& c : cases) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (force ? ", with force" : ""));
      kavtest::TempFolder dir{"disk-writer"};
      const fs::path target = dir.path() / "t";
      fs::create_directories(target);
      for (const std::string& name : c.on_disk) {
        std::ofstream(target / name, std::ios::binary) << "mine";
      }
      std::vector<std::string> renamed;
      {
        DiskWriter writer(target.string(), force);
        writer.folds_case = true;
        writer.set_threads(8);
        const Extraction result = Extract(ArchiveOf(c.items), writer);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(writer.files(), static_cast<int>(c.written.size()));
        EXPECT_EQ(writer.replaced(), 0);
        renamed = writer.renamed;
      }
      EXPECT_EQ(renamed, c.renamed);
      std::set<std::string> names = ExpectWritten(target, c.written);
      for (const std::string& name : c.on_disk) {
        names.insert(name);
        EXPECT_EQ(ReadAll(target / name), Text("mine"));
      }
      EXPECT_EQ(Listing(target), names);
    }
  }
}

// Given the entry table, the writer decides every name from it: the entry
// that comes first there keeps its name whatever order the files come in
// (rebuilt files come as their rebuilding ends).
TEST(DiskWriter, TheEntryTableDecidesWhichNameIsKept) {
  kavtest::TempFolder dir{"disk-writer"};
  std::vector<Entry> entries(3);
  const char* names[] = {"README", "readme", "Readme"};
  for (u64 id = 0; id < 3; ++id) {
    entries[id].name = names[id];
    entries[id].size = 1;
  }
  DiskWriter writer(dir.path().string(), false);
  writer.folds_case = true;
  std::string error;
  ASSERT_TRUE(writer.Expect(entries, &error)) << error;
  for (u64 id : {2, 1, 0}) {
    const u8 byte = static_cast<u8>('0' + id);
    ASSERT_TRUE(writer.Open(id, entries[id], &error) && writer.Write(id, &byte, 1, &error) &&
                writer.Close(id, &error) && writer.Commit(id, &error))
        << error;
  }
  ASSERT_TRUE(writer.Finish(&error)) << error;
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"README", "readme (2)", "Readme (3)"}));
  EXPECT_EQ(ReadAll(dir.path() / "README"), Text("0"));
  EXPECT_EQ(ReadAll(dir.path() / "readme (2)"), Text("1"));
  EXPECT_EQ(ReadAll(dir.path() / "Readme (3)"), Text("2"));
}

// Passes every call on but the entry table: the writer then names the
// entries in the order of the calls.
struct WithoutTable : EntryWriter {
  explicit WithoutTable(DiskWriter& inner) : inner(inner) {}
  bool Directory(const Entry& e, std::string* error) override { return inner.Directory(e, error); }
  bool Open(u64 id, const Entry& e, std::string* error) override { return inner.Open(id, e, error); }
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override {
    return inner.Write(id, data, n, error);
  }
  bool Close(u64 id, std::string* error) override { return inner.Close(id, error); }
  bool Commit(u64 id, std::string* error) override { return inner.Commit(id, error); }
  void Abort(u64 id) override { inner.Abort(id); }
  bool Link(const Entry& e, std::string* error) override { return inner.Link(e, error); }
  bool Finish(std::string* error) override { return inner.Finish(error); }
  DiskWriter& inner;
};

// Two names of one hash (the FNV-1a hash the writer finds names by, chained
// over their folders) are two names, with the entry table and in the order
// of the calls, where the folder folds case and where it does not: folders,
// folder entries and files of such a pair, and what lies below them.
TEST(DiskWriter, NamesOfOneHashAreTwoNames) {
  const std::pair<std::string, std::string> pairs[] = {{"edgiiacafpemmoip", "admbofecjdkkpmdj"},
                                                       {"c5bde799c2362419", "a1a9a9bf38687075"}};
  for (const auto& [x, y] : pairs) {
    const std::vector<Item> shapes[] = {
        {FileItem(x + "/f.txt", Text("x")), FileItem(y + "/f.txt", Text("y")),
         FolderItem(y + "/sub"), FolderItem(x + "/sub"), FileItem(x + "/sub/g", Text("xg")),
         FileItem(y + "/sub/g", Text("yg"))},
        {FileItem(x, Text("x")), FileItem(y, Text("y"))},
        {FolderItem(x), FileItem(y, Text("y")), FileItem(x + "/in", Text("in x"))},
    };
    for (const std::vector<Item>& items : shapes) {
      for (const bool table : {true, false}) {
        for (const bool folds : {false, true}) {
          SCOPED_TRACE(items.front().entry.name + ", " + items[1].entry.name +
                       (table ? ", by the table" : ", in call order") +
                       (folds ? ", folding case" : ""));
          kavtest::TempFolder dir{"disk-writer"};
          DiskWriter writer(dir.path().string(), false);
          writer.folds_case = folds;
          WithoutTable calls(writer);
          const Extraction result =
              table ? Extract(ArchiveOf(items), writer) : Extract(ArchiveOf(items), calls);
          ASSERT_TRUE(result.ok) << result.error;
          EXPECT_EQ(writer.renamed, std::vector<std::string>{});
          ExpectExtracted(dir.path(), items);
          EXPECT_EQ(Listing(dir.path()), NamesOf(items));
        }
      }
    }
  }
}

// A caller whose ids are positions in a listing that its reading left out
// of step (an entry the listing holds and the reading skips) still gets
// every file under a name of its own: a name the table gave another entry
// is taken only by a file of that name, and only once.
TEST(DiskWriter, FilesOpenedOutOfStepWithTheTableKeepApart) {
  kavtest::TempFolder dir{"disk-writer"};
  std::vector<Entry> listed(4);
  const char* names[] = {"skipped.txt", "a.txt", "a.txt", "b.txt"};
  for (u64 id = 0; id < listed.size(); ++id) {
    listed[id].name = names[id];
    listed[id].size = 1;
  }
  DiskWriter writer(dir.path().string(), true);
  std::string error;
  ASSERT_TRUE(writer.Expect(listed, &error)) << error;
  // The reading skips the first: every later file comes one id early.
  for (u64 id = 0; id < 3; ++id) {
    const u8 byte = static_cast<u8>('1' + id);
    ASSERT_TRUE(writer.Open(id, listed[id + 1], &error) && writer.Write(id, &byte, 1, &error) &&
                writer.Close(id, &error) && writer.Commit(id, &error))
        << error;
  }
  ASSERT_TRUE(writer.Finish(&error)) << error;
  EXPECT_EQ(writer.files(), 3);
  EXPECT_EQ(writer.replaced(), 0);
  const std::set<std::string> listing = Listing(dir.path());
  ASSERT_EQ(listing.size(), 3u) << ::testing::PrintToString(listing);
  std::set<std::string> contents;
  for (const std::string& name : listing) {
    const Bytes data = ReadAll(dir.path() / name);
    contents.insert(std::string(data.begin(), data.end()));
    EXPECT_EQ(name == "b.txt", data == Text("3")) << name;
  }
  EXPECT_EQ(contents, (std::set<std::string>{"1", "2", "3"}));
}

// A staging folder that a killed extraction left behind is removed by the
// next extraction into the same folder; a folder in use by a running one, a
// look-alike that holds anything else, and a link are left alone.
TEST(DiskWriter, LeftoversOfKilledExtractionsAreCleared) {
  kavtest::TempFolder dir{"disk-writer"};
  const fs::path target = dir.path();
  // A running extraction with a staged file.
  DiskWriter running(target.string(), false);
  running.set_threads(1);
  const Bytes big = Numbered(2 * kMiB);
  const Item item = FileItem("big", big);
  std::string error;
  ASSERT_TRUE(running.Open(0, item.entry, &error)) << error;
  ASSERT_TRUE(running.Write(0, big.data(), kMiB, &error)) << error;
  const std::string in_use = fs::path(running.staging()).filename().string();
  ASSERT_TRUE(fs::exists(target / in_use));
  // What killed extractions left, and what only looks like it.
  fs::create_directories(target / ".mkav-extract-5" / "0");
  std::ofstream(target / ".mkav-extract-5" / "0" / "3", std::ios::binary);
  fs::create_directories(target / ".mkav-extract-6");
  fs::create_directories(target / ".mkav-extract-7");
  std::ofstream(target / ".mkav-extract-7" / "notes.txt", std::ios::binary);
  fs::create_directories(target / ".mkav-extract-x");
  fs::create_directories(target / "elsewhere" / "0");
  std::ofstream(target / "elsewhere" / "0" / "1", std::ios::binary);
  const bool links = kavtest::SymlinksMade(target);
  if (links) kavtest::Symlink("elsewhere", target / ".mkav-extract-8");

  const Extraction later = ExtractInto(target, {FileItem("small", Text("x"))}, false);
  ASSERT_TRUE(later.ok) << later.error;
  std::set<std::string> staging;
  for (const auto& e : fs::directory_iterator(target)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".mkav-extract-")) staging.insert(name);
  }
  std::set<std::string> kept = {".mkav-extract-7", ".mkav-extract-x", in_use};
  if (links) kept.insert(".mkav-extract-8");
  EXPECT_EQ(staging, kept);
  EXPECT_TRUE(fs::exists(target / "elsewhere" / "0" / "1"));

  ASSERT_TRUE(running.Write(0, big.data() + kMiB, kMiB, &error)) << error;
  ASSERT_TRUE(running.Close(0, &error) && running.Commit(0, &error)) << error;
  ASSERT_TRUE(running.Finish(&error)) << error;
  EXPECT_TRUE(HoldsExactly(target / "big", big));
}

TEST(DiskWriter, StagingFolderOnlyWhenAFileNeedsIt) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    bool staged;
  };
  const Case cases[] = {
      {"folders only", {FolderItem("a"), FolderItem("a/b")}, false},
      {"small files", {FileItem("a/x", Text("x")), FileItem("e", {}), LinkItem("l", "e")}, false},
      {"a large file", {FileItem("big", kavtest::SampleRandom(2 * kMiB, 5))}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kavtest::TempFolder dir{"disk-writer"};
    {
      DiskWriter writer(dir.path().string(), false);
      // One thread writes a chunk as soon as it fills; with more, a worker
      // may find the whole file in memory at its commit and make it directly.
      writer.set_threads(1);
      const Extraction result = Extract(ArchiveOf(c.items), writer);
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(HasStaging(dir.path()), c.staged);  // the writer still lives
      // The path it names is the folder it stages in (for a program that
      // has to remove it without the writer).
      const fs::path staging = writer.staging();
      EXPECT_EQ(staging.parent_path(), dir.path());
      EXPECT_TRUE(staging.filename().string().starts_with(".mkav-extract-"));
      EXPECT_EQ(fs::is_directory(staging), c.staged);
    }
    EXPECT_EQ(Listing(dir.path()), NamesOf(c.items));
  }
}

// Files closed but not yet committed hold their data in memory until
// back-pressure sends it to disk; without that, the 65th close would wait
// forever.
TEST(DiskWriter, BackPressureWritesWaitingFilesOut) {
  kavtest::TempFolder dir{"disk-writer"};
  DiskWriter writer(dir.path().string(), false);
  writer.set_threads(2);
  std::vector<Bytes> contents;
  std::string error;
  for (u64 id = 0; id < 100; ++id) {
    contents.push_back(kavtest::SampleRandom(kMiB - 1, id));
    Entry e;
    e.name = "f" + std::to_string(id);
    e.size = contents.back().size();
    ASSERT_TRUE(writer.Open(id, e, &error)) << error;
    ASSERT_TRUE(writer.Write(id, contents.back().data(), e.size, &error)) << error;
    ASSERT_TRUE(writer.Close(id, &error)) << error;
  }
  EXPECT_TRUE(HasStaging(dir.path()));
  for (u64 id = 0; id < 100; ++id) ASSERT_TRUE(writer.Commit(id, &error)) << error;
  ASSERT_TRUE(writer.Finish(&error)) << error;
  EXPECT_EQ(writer.files(), 100);
  for (u64 id = 0; id < 100; ++id) {
    EXPECT_EQ(ReadAll(dir.path() / ("f" + std::to_string(id))), contents[id]) << id;
  }
}

TEST(DiskWriter, MarksEveryFileWithTheZone) {
  kavtest::TempFolder dir{"disk-writer"};
  const fs::path probe = dir.path() / "probe";
  std::ofstream(probe, std::ios::binary);
  settings_system::WriteZone(probe, "ZoneId=3");
  if (settings_system::ReadZone(probe) != "ZoneId=3") {
    GTEST_SKIP() << "no zones kept on " << dir.path();
  }
  const std::vector<Item> items = {FileItem("small", Text("s"), 0, 0444),
                                   FileItem("large", kavtest::SampleRandom(2 * kMiB, 6), 0, 0444)};
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  const fs::path target = dir.path() / "t";
  DiskWriter writer(target.string(), false);
  writer.zone = zone;
  const Extraction result = Extract(ArchiveOf(items), writer);
  ASSERT_TRUE(result.ok) << result.error;
  for (const Item& item : items) {
    EXPECT_EQ(settings_system::ReadZone(target / item.entry.name), zone) << item.entry.name;
  }
}

// Setuid and setgid bits, and a file's sticky bit, come from an archive made
// elsewhere: they are cleared unless the writer is told to keep them. A
// folder keeps its sticky bit (a shared folder's), and the other bits stay.
TEST(DiskWriter, SetuidBitsAreClearedUnlessKept) {
  if (!kavtest::PermissionBitsKept()) GTEST_SKIP() << "no permission bits on this system";
  const std::vector<Item> items = {
      FolderItem("shared", 03777),
      FileItem("shared/tool", kavtest::SampleRandom(2 * kMiB, 9), 0, 06755),
      FileItem("small", Text("s"), 0, 04711),
      FileItem("sticky", Text("t"), 0, 01644),
      FileItem("plain", Text("p"), 0, 0640),
  };
  struct Case {
    bool keep;
    std::map<std::string, i32> modes;
  };
  const Case cases[] = {
      {false,
       {{"shared", 01777}, {"shared/tool", 0755}, {"small", 0711}, {"sticky", 0644},
        {"plain", 0640}}},
      {true,
       {{"shared", 03777}, {"shared/tool", 06755}, {"small", 04711}, {"sticky", 01644},
        {"plain", 0640}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep ? "kept" : "cleared");
    kavtest::TempFolder dir{"disk-writer"};
    {
      DiskWriter writer(dir.path().string(), false);
      writer.keep_setuid = c.keep;
      const Extraction result = Extract(ArchiveOf(items), writer);
      ASSERT_TRUE(result.ok) << result.error;
    }
    for (const auto& [name, mode] : c.modes) {
      EXPECT_EQ(FactsOf(dir.path() / name, false).mode, mode) << name;
    }
  }
}

// Progress counts what is in place: a file's size is counted when it has
// its name, not when its bytes are written to the staging folder, and an
// extraction ends with every file's size counted once, duplicates too.
TEST(DiskWriter, ProgressCountsPlacedFiles) {
  kavtest::TempFolder dir{"disk-writer"};
  const Bytes big = Numbered(3 * kMiB);
  std::atomic<u64> progress{0};
  {
    DiskWriter writer((dir.path() / "direct").string(), false);
    writer.set_threads(1);  // chunks go to disk as they fill
    ASSERT_TRUE(writer.CountPlaced(&progress));
    Entry e;
    e.name = "big";
    e.size = big.size();
    std::string error;
    ASSERT_TRUE(writer.Open(0, e, &error) && writer.Write(0, big.data(), big.size(), &error) &&
                writer.Close(0, &error))
        << error;
    ASSERT_TRUE(HasStaging(dir.path() / "direct"));
    EXPECT_EQ(progress.load(), 0u);
    ASSERT_TRUE(writer.Commit(0, &error) && writer.Settled(&error)) << error;
    EXPECT_EQ(progress.load(), big.size());
  }
  std::vector<Item> items = RealTree(dir, 0);
  u64 total = 0;
  for (const Item& item : items) total += item.data.size();
  kavtest::ArchivePlan plan = PlanOf(items);
  Entry copy = plan.entries[plan.streams[0].members[0]];
  copy.name = "copy";
  copy.duplicate_of = plan.streams[0].members[0];
  total += copy.size;
  plan.entries.push_back(copy);
  progress = 0;
  DiskWriter writer((dir.path() / "tree").string(), false);
  MemoryArchive source(kavtest::BuildArchive(plan).bytes);
  std::string error;
  ASSERT_TRUE(Decompress(source, 4, writer, nullptr, &error, &progress, nullptr, 0)) << error;
  EXPECT_EQ(progress.load(), total);
}

// ---- Hostile archives: nothing may appear outside the target folder ----

class Hostile : public testing::Test {
 protected:
  Hostile() {
    fs::create_directories(target);
    fs::create_directories(outside);
  }
  void TearDown() override {
    EXPECT_TRUE(Listing(outside).empty()) << "written outside: " << *Listing(outside).begin();
  }

  kavtest::TempFolder dir{"disk-writer"};
  const fs::path outside = dir.path() / "out";
  const fs::path target = dir.path() / "x" / "target";  // ../../out is `outside`
};

TEST_F(Hostile, ReaderRefusesUnsafeNames) {
  // A NUL would cut the name short, into another entry's.
  const std::string names[] = {"../out/x", "/etc/x", "a/../../out/x", std::string("x\0y", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Extraction result = ExtractInto(target, {FileItem(name, Text("evil"))}, true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, kUnsafeName + name);
  }
  EXPECT_TRUE(Listing(target).empty());
}

// Off Windows a '\' is a byte of a name like any other: such names come
// back as single files inside the folder, never as steps out of it.
TEST_F(Hostile, BackslashesOffWindowsStayInTheirName) {
  if (OnlyWindowsNames()) GTEST_SKIP() << "Windows holds no name with a '\\'";
  const std::vector<Item> items = {FileItem("a\\..\\..\\x", Text("one")),
                                   FileItem("..\\out\\x", Text("two")),
                                   FileItem("d/system-systemd\\x2dcryptsetup.slice", Text("3"))};
  const Extraction result = ExtractInto(target, items, false);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(Listing(target), (std::set<std::string>{"a\\..\\..\\x", "..\\out\\x", "d",
                                                    "d/system-systemd\\x2dcryptsetup.slice"}));
  EXPECT_EQ(ReadAll(target / "..\\out\\x"), Text("two"));
}

// Where the folder takes only names Windows holds, every other name is
// written in Windows' form (a '\' there never a separator), told with its
// reason; an entry whose own name that form is keeps it, and two names of
// one form are kept apart, whatever order the archive gives them in.
TEST_F(Hostile, NamesWindowsCannotHoldAreWrittenInItsForm) {
  const std::string cannot = ": Windows names cannot hold ";
  const std::string end = ": Windows names cannot end in a dot or a space";
  const auto device = [](const std::string& base) {
    return ": Windows keeps the name " + base + " for a device";
  };
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::map<std::string, Bytes> written;
    std::vector<std::string> renamed;
  };
  const Case cases[] = {
      {"a Linux folder of hostile names",
       {FileItem("q?.txt", Text("q")), FileItem("star*.txt", Text("star")),
        FileItem("lt<gt>.txt", Text("lt")), FileItem("pipe|.txt", Text("pipe")),
        FileItem("quote\".txt", Text("quote")), FileItem("CON", Text("con")),
        FileItem("aux.txt", Text("aux")), FileItem("COM1.log", Text("com")),
        FileItem("nul.tar.gz", Text("nul")), FileItem("dot.", Text("dot")),
        FileItem("space ", Text("space")), FileItem("src/a\\x2db.service", Text("unit")),
        FileItem("a\\..\\..\\x", Text("up")), FileItem("latin\xE9.txt", Text("latin")),
        FileItem("bell\x07", Text("bell")), FileItem("plain.txt", Text("plain"))},
       {{"q_.txt", Text("q")}, {"star_.txt", Text("star")}, {"lt_gt_.txt", Text("lt")},
        {"pipe_.txt", Text("pipe")}, {"quote_.txt", Text("quote")}, {"CON_", Text("con")},
        {"aux_.txt", Text("aux")}, {"COM1_.log", Text("com")}, {"nul_.tar.gz", Text("nul")},
        {"dot_", Text("dot")}, {"space_", Text("space")}, {"src/a_x2db.service", Text("unit")},
        {"a_.._.._x", Text("up")}, {"latin_.txt", Text("latin")}, {"bell_", Text("bell")},
        {"plain.txt", Text("plain")}},
       {"q?.txt was written as q_.txt" + cannot + "'?'",
        "star*.txt was written as star_.txt" + cannot + "'*'",
        "lt<gt>.txt was written as lt_gt_.txt" + cannot + "'<' or '>'",
        "pipe|.txt was written as pipe_.txt" + cannot + "'|'",
        "quote\".txt was written as quote_.txt" + cannot + "'\"'",
        "CON was written as CON_" + device("CON"),
        "aux.txt was written as aux_.txt" + device("aux"),
        "COM1.log was written as COM1_.log" + device("COM1"),
        "nul.tar.gz was written as nul_.tar.gz" + device("nul"),
        "dot. was written as dot_" + end, "space  was written as space_" + end,
        "src/a\\x2db.service was written as src/a_x2db.service" + cannot + "'\\'",
        "a\\..\\..\\x was written as a_.._.._x" + cannot + "'\\'",
        "latin\xE9.txt was written as latin_.txt" + cannot + "bytes that are no UTF-8 text",
        "bell\x07 was written as bell_" + cannot + "control characters"}},
      {"an entry whose own name the form is, after it",
       {FileItem("q?.txt", Text("hostile")), FileItem("Q_.TXT", Text("own"))},
       {{"Q_.TXT", Text("own")}, {"q_ (2).txt", Text("hostile")}},
       {"q?.txt was written as q_ (2).txt" + cannot + "'?'"}},
      {"an entry whose own name the form is, before it",
       {FileItem("q_.txt", Text("own")), FileItem("q?.txt", Text("hostile"))},
       {{"q_.txt", Text("own")}, {"q_ (2).txt", Text("hostile")}},
       {"q?.txt was written as q_ (2).txt" + cannot + "'?'"}},
      {"two names of one form",
       {FileItem("a?", Text("one")), FileItem("a*", Text("two")), FileItem("a?", Text("three"))},
       {{"a_", Text("one")}, {"a_ (2)", Text("two")}, {"a_ (3)", Text("three")}},
       {"a? was written as a_" + cannot + "'?'", "a* was written as a_ (2)" + cannot + "'*'",
        "a? was written as a_ (3)" + cannot + "'?'"}},
      {"a folder, with and without its entry",
       {FolderItem("d:x"), FileItem("d:x/f", Text("f")), FileItem("d:x/g?", Text("g")),
        FileItem("e|/f", Text("e"))},
       {{"d_x/f", Text("f")}, {"d_x/g_", Text("g")}, {"e_/f", Text("e")}},
       {"d:x was written as d_x" + cannot + "':'", "d_x/g? was written as d_x/g_" + cannot + "'?'",
        "e| was written as e_" + cannot + "'|'"}},
      {"a folder of the form another folder has",
       {FileItem("d?/f", Text("hostile")), FileItem("d_/f", Text("own"))},
       {{"d_/f", Text("own")}, {"d_ (2)/f", Text("hostile")}},
       {"d? was written as d_ (2)" + cannot + "'?'"}},
      {"paths of Windows, which are names of their own",
       {FileItem("C:\\x", Text("drive")), FileItem("C:/y", Text("folder")),
        FileItem("\\\\srv\\share\\z", Text("share"))},
       {{"C__x", Text("drive")}, {"C_/y", Text("folder")}, {"__srv_share_z", Text("share")}},
       {"C:\\x was written as C__x" + cannot + "':' or '\\'",
        "C: was written as C_" + cannot + "':'",
        "\\\\srv\\share\\z was written as __srv_share_z" + cannot + "'\\'"}},
      {"a device name whose form another entry has in other letters",
       {FileItem("Aux.txt", Text("device")), FileItem("aux_.TXT", Text("own"))},
       {{"aux_.TXT", Text("own")}, {"Aux_ (2).txt", Text("device")}},
       {"Aux.txt was written as Aux_ (2).txt" + device("Aux")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target);
    fs::create_directories(target);
    std::vector<std::string> renamed;
    {
      DiskWriter writer(target.string(), false);
      writer.windows_names = true;
      writer.folds_case = true;
      const Extraction result = Extract(ArchiveOf(c.items), writer);
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(writer.files(), static_cast<int>(c.written.size()));
      renamed = writer.renamed;
    }
    EXPECT_EQ(renamed, c.renamed);
    std::set<std::string> names = ExpectWritten(target, c.written);
    EXPECT_EQ(Listing(target), names);
  }
}

// A name in Windows' form is the entry's name there: a file of that name
// already in the folder is kept without force and replaced with it.
TEST_F(Hostile, WindowsFormOfANameIsItsOwnOnDisk) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "with force" : "without force");
    fs::remove_all(target);
    fs::create_directories(target);
    std::ofstream(target / "q_.txt", std::ios::binary) << "mine";
    {
      DiskWriter writer(target.string(), force);
      writer.windows_names = true;
      const Extraction result = Extract(ArchiveOf({FileItem("q?.txt", Text("new"))}), writer);
      EXPECT_EQ(result.ok, force);
      if (!force) {
        EXPECT_EQ(result.error, "q_.txt exists (use -f to replace it)");
      }
      EXPECT_EQ(writer.replaced(), force ? 1 : 0);
    }
    EXPECT_EQ(ReadAll(target / "q_.txt"), Text(force ? "new" : "mine"));
    EXPECT_EQ(Listing(target), (std::set<std::string>{"q_.txt"}));
  }
}

// Whether a name is too long is judged in the form it is written in: a
// device name there gains a '_'.
TEST(DiskWriter, NameLengthIsJudgedInTheFormWritten) {
  kavtest::TempFolder dir{"disk-writer"};
  DiskWriter writer(dir.path().string(), false);
  writer.windows_names = true;
  const auto refused = [&](const std::string& name) {
    Entry e;
    e.name = name;
    return !writer.Refusal(e).empty();
  };
  std::size_t limit = 4;
  while (limit < 4096 && !refused(std::string(limit + 1, 'x'))) ++limit;
  ASSERT_TRUE(refused(std::string(limit + 1, 'x')));
  EXPECT_FALSE(refused("d/" + std::string(limit, 'x')));
  EXPECT_FALSE(refused("d/CONX" + std::string(limit - 4, 'x')));
  EXPECT_TRUE(refused("d/CON." + std::string(limit - 4, 'x')));
}

TEST_F(Hostile, WriterRefusesUnsafeNamesItself) {
  // The folder outside, from the root of its drive on Windows.
  const std::string rooted = "/" + (outside / "x").relative_path().generic_string();
  const std::string names[] = {"../../out/x", rooted, "a/../../../out/x", "/etc/x", "./x", "a//x",
                               std::string("x\0y", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    DiskWriter writer(target.string(), true);
    std::string error;
    Entry e;
    e.name = name;
    e.size = 4;
    EXPECT_FALSE(writer.Open(1, e, &error));
    EXPECT_EQ(error, kUnsafeName + name);
    e.is_dir = true;
    EXPECT_FALSE(writer.Directory(e, &error));
    EXPECT_EQ(error, kUnsafeName + name);
    Entry link;
    link.name = name;
    link.link = "x";
    EXPECT_TRUE(writer.Link(link, &error));
    EXPECT_TRUE(writer.Finish(&error)) << error;
    if (CanMakeLinks()) {
      EXPECT_EQ(writer.refused,
                std::vector<std::string>{name + " -> x: it points outside the folder"});
    } else {
      EXPECT_TRUE(writer.refused.empty());
      EXPECT_EQ(writer.links_skipped, 1);
    }
  }
  EXPECT_TRUE(Listing(target).empty());
}

TEST_F(Hostile, LinksOutOfTheFolderAreNotMade) {
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::vector<std::string> refused;
  };
  const std::string absolute = outside.string();
  const Case cases[] = {
      {"absolute link, then a file through it",
       {LinkItem("l", absolute), FileItem("l/x", Text("x"))},
       {"l -> " + absolute + ": it points outside the folder"}},
      {"relative link up and out, then files through it",
       {LinkItem("r", "../../out"), FileItem("r/x", Text("x")),
        FileItem("r/big", kavtest::SampleRandom(2 * kMiB, 1))},
       {"r -> ../../out: it points outside the folder"}},
      {"a chain: a link to the top, and a link behind it that climbs from there",
       {LinkItem("d/up", ".."), LinkItem("d/up/esc", "../../out"), LinkItem("e", "d/up")},
       {"d/up/esc -> ../../out: a folder on its way is a link"}},
      {"a link where a folder was made",
       {FileItem("f/x", Text("x")), LinkItem("f", "../../out")},
       {"f -> ../../out: it points outside the folder"}},
      {"a safe link where a folder was made", {FolderItem("g"), LinkItem("g", ".")},
       {"g -> .: a folder of that name is in the way"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      DiskWriter writer(target.string(), true);
      const Extraction result = Extract(ArchiveOf(c.items), writer);
      ASSERT_TRUE(result.ok) << result.error;
      // Where no link is made, no link leads out either.
      EXPECT_EQ(writer.refused, CanMakeLinks() ? c.refused : std::vector<std::string>{});
    }
    EXPECT_TRUE(Listing(outside).empty());
    fs::remove_all(target);
  }
}

TEST_F(Hostile, LinksAlreadyInTheTargetAreNeverFollowed) {
  if (!kavtest::SymlinksMade(target)) GTEST_SKIP() << "no symbolic links can be made here";
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string error;
  };
  const Case cases[] = {
      {"small file", {FileItem("sub/x", Text("x"))}, "sub/x: a folder on its way is a link"},
      {"large file",
       {FileItem("sub/deeper/big", kavtest::SampleRandom(2 * kMiB, 2))},
       "sub/deeper/big: a folder on its way is a link"},
      {"empty file", {FileItem("sub/e", {})}, "sub/e: a folder on its way is a link"},
      {"folder below", {FolderItem("sub/z")}, "sub/z: a folder on its way is a link"},
      {"the folder itself", {FolderItem("sub")}, "sub: a folder on its way is a link"},
      {"a safe link made by an earlier run", {FileItem("made/x", Text("x"))},
       "made/x: a folder on its way is a link"},
  };
  for (const bool force : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (force ? " with force" : ""));
      kavtest::Symlink(outside, target / "sub");
      ASSERT_TRUE(ExtractInto(target, {LinkItem("made", ".")}, false).ok);
      const Extraction result = ExtractInto(target, c.items, force);
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, c.error);
      EXPECT_TRUE(fs::is_symlink(target / "sub"));
      EXPECT_TRUE(Listing(outside).empty());
      fs::remove_all(target);
      fs::create_directories(target);
    }
  }
}

TEST_F(Hostile, LinkInsteadOfTheFileIsReplacedNotFollowed) {
  if (!kavtest::SymlinksMade(target)) GTEST_SKIP() << "no symbolic links can be made here";
  const std::vector<Item> items = {FileItem("f", Text("small")),
                                   FileItem("g", kavtest::SampleRandom(2 * kMiB, 3))};
  for (const char* name : {"f", "g"}) {
    kavtest::Symlink(outside / name, target / name);  // dangling, into `outside`
  }
  const Extraction refused = ExtractInto(target, items, false);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "f exists (use -f to replace it)");

  const Extraction replaced = ExtractInto(target, items, true);
  ASSERT_TRUE(replaced.ok) << replaced.error;
  ExpectExtracted(target, items);
}

}  // namespace
}  // namespace mkav
