#include "core/files/disk_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/compress/compress.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/files/disk_writer.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"
#include "core/files/input_collection.h"
#include "tests/support/host.h"
#include "tests/support/samples.h"
#include "tests/support/sanitized.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;
using kavtest::Bytes;
using Plan = std::vector<std::pair<u32, u64>>;

constexpr u32 kHeld = DiskReader::kHeld;
constexpr u32 kDone = DiskReader::kDone;
constexpr u32 kWaiting = DiskReader::kWaiting;

// A fresh folder under the temporary folder, removed with everything in it.
class DiskReaderTest : public ::testing::Test {
 protected:
  // Writes `data` as file `name` and adds its path to `paths_`.
  void Add(const std::string& name, const Bytes& data) {
    paths_.push_back(root_ / name);
    Write(paths_.back(), data);
  }
  // `count` files "f0", "f1", ... of `size` bytes, each different.
  void AddFiles(std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      contents_.push_back(kavtest::SampleRandom(size, paths_.size() + 1));
      std::string name = "f";
      name += std::to_string(paths_.size());
      Add(name, contents_.back());
    }
  }
  static void Write(const fs::path& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  void RemoveAllFiles() const {
    for (const fs::path& p : paths_) fs::remove(p);
  }

  kavtest::TempFolder temp_{"reader"};
  const fs::path root_ = temp_.path();
  PathList paths_;
  std::vector<Bytes> contents_;
};

// Waits (at most a minute) until the plan's states satisfy `done`.
bool WaitFor(const DiskReader& reader, const std::function<bool(const std::vector<u32>&)>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    if (done(reader.PlanStates())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The states of the plan positions [from, to) are all `state`.
std::function<bool(const std::vector<u32>&)> All(u32 state, std::size_t from, std::size_t to) {
  return [=](const std::vector<u32>& s) {
    return s.size() >= to && std::all_of(s.begin() + from, s.begin() + to,
                                         [&](u32 x) { return x == state; });
  };
}

Bytes ReadPiece(DiskReader& reader, u64 index, u64 offset, u64 n, bool* ok) {
  Bytes out(n);
  *ok = reader.Read(index, offset, out.data(), n);
  return out;
}

Bytes Slice(const Bytes& b, u64 offset, u64 n) {
  return Bytes(b.begin() + offset, b.begin() + offset + n);
}

TEST_F(DiskReaderTest, ReadsWithoutAPlanGoStraightToTheFiles) {
  AddFiles(3, 5000);
  Add("empty", {});
  DiskReader reader(paths_);
  struct Case {
    u64 index, offset, n;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, 1000, true},     {0, 1000, 4000, true}, {1, 0, 5000, true},  {0, 4000, 1000, true},
      {0, 100, 10, true},     {2, 4999, 1, true},    {2, 4999, 2, false}, {2, 0, 0, true},
      {2, 5000, 0, true},     {1, 0, 5000, true},    {3, 0, 0, true},
      {3, 0, 1, false},       {4, 0, 0, false},      {~u64{0}, 0, 1, false},
      {0, ~u64{0} - 1, 2, false},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const Bytes got = ReadPiece(reader, c.index, c.offset, c.n, &ok);
    EXPECT_EQ(ok, c.ok) << c.index << " " << c.offset << " " << c.n;
    if (ok && c.n != 0) {
      EXPECT_EQ(got, Slice(contents_[c.index], c.offset, c.n));
    }
  }
}

TEST_F(DiskReaderTest, ReadAtAndHandlesServeManyThreadsAtOnce) {
  AddFiles(6, 300000);
  DiskReader reader(paths_);
  Plan plan;
  for (u32 i = 0; i < paths_.size(); ++i) plan.emplace_back(i, contents_[i].size());
  reader.ReadAhead(plan);  // the read-ahead and the sequential reader run alongside
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      u64 x = t + 1;
      std::vector<std::unique_ptr<EntryReader::Handle>> handles;
      for (std::size_t i = 0; i < paths_.size(); ++i) handles.push_back(reader.OpenFile(i));
      for (int round = 0; round < 400; ++round) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const u64 index = x % paths_.size();
        const u64 offset = (x >> 8) % 300000;
        const u64 n = std::min<u64>((x >> 32) % 70000, 300000 - offset);
        Bytes got(n);
        const bool ok = round % 2 ? reader.ReadAt(index, offset, got.data(), n)
                                  : handles[index]->ReadAt(offset, got.data(), n);
        if (!ok || got != Slice(contents_[index], offset, n)) ++failures[t];
      }
    });
  }
  for (u32 i = 0; i < paths_.size(); ++i) {
    bool ok = false;
    EXPECT_EQ(ReadPiece(reader, i, 0, contents_[i].size(), &ok), contents_[i]);
    EXPECT_TRUE(ok);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));

  u8 byte = 0;
  EXPECT_EQ(reader.OpenFile(paths_.size()), nullptr);
  EXPECT_FALSE(reader.ReadAt(paths_.size(), 0, &byte, 1));
  EXPECT_FALSE(reader.ReadAt(0, 300000, &byte, 1));
  std::unique_ptr<EntryReader::Handle> handle = reader.OpenFile(0);
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(handle->ReadAt(299999, &byte, 2));
  EXPECT_TRUE(handle->ReadAt(299999, &byte, 1));
  EXPECT_EQ(byte, contents_[0].back());
  fs::remove(paths_[1]);
  EXPECT_EQ(reader.OpenFile(1), nullptr);
}

TEST_F(DiskReaderTest, PlannedFilesAreServedFromMemoryInPlanOrder) {
  AddFiles(10, 1024);
  DiskReader reader(paths_);
  const u32 order[] = {7, 2, 9, 0, 4, 1, 8, 3, 6, 5};
  Plan plan;
  for (const u32 i : order) plan.emplace_back(i, 1024);
  reader.ReadAhead(plan);
  ASSERT_TRUE(WaitFor(reader, All(kHeld, 0, 10)));
  RemoveAllFiles();  // from here on, only held data can serve a read
  for (std::size_t p = 0; p < 10; ++p) {
    const u32 i = order[p];
    bool first = false, second = false;
    EXPECT_EQ(ReadPiece(reader, i, 0, 300, &first), Slice(contents_[i], 0, 300));
    EXPECT_EQ(reader.PlanStates()[p], kHeld) << "released before its end was read";
    EXPECT_EQ(ReadPiece(reader, i, 300, 724, &second), Slice(contents_[i], 300, 724));
    EXPECT_TRUE(first && second) << i;
    EXPECT_EQ(reader.PlanStates()[p], kDone) << "kept after its end was read";
  }
  bool again = true;
  ReadPiece(reader, order[9], 0, 1, &again);
  EXPECT_FALSE(again) << "consumed data must not serve a second time";
}

TEST_F(DiskReaderTest, ReadAheadStaysWithin4096ItemsOfTheReader) {
  AddFiles(4100, 16);
  DiskReader reader(paths_);
  Plan plan;
  for (u32 i = 0; i < paths_.size(); ++i) plan.emplace_back(i, 16);
  reader.ReadAhead(plan);
  ASSERT_TRUE(WaitFor(reader, All(kHeld, 0, 4096)));
  EXPECT_TRUE(All(kWaiting, 4096, 4100)(reader.PlanStates()));
  bool ok = false;
  EXPECT_EQ(ReadPiece(reader, 0, 0, 16, &ok), contents_[0]);
  EXPECT_EQ(ReadPiece(reader, 3, 0, 16, &ok), contents_[3]);  // the reader moves to item 3
  EXPECT_TRUE(ok);
  ASSERT_TRUE(WaitFor(reader, All(kHeld, 4096, 4099)));
  EXPECT_EQ(reader.PlanStates()[4099], kWaiting);
}

TEST_F(DiskReaderTest, ReadAheadStaysWithin256MiBOfTheReader) {
  // Expected sizes above 4 MiB are read through, never held; files that turn
  // out shorter end that early, so the test reads almost nothing.
  AddFiles(5, 100);
  const u64 kMiB = 1 << 20;
  DiskReader reader(paths_);
  reader.ReadAhead({{0, 100 * kMiB}, {1, 100 * kMiB}, {2, 56 * kMiB}, {3, 100}, {4, 100}});
  // Items start while at most 256 MiB of items lie before them.
  ASSERT_TRUE(WaitFor(reader, All(kDone, 0, 3)));
  ASSERT_TRUE(WaitFor(reader, All(kHeld, 3, 4)));
  EXPECT_EQ(reader.PlanStates()[4], kWaiting);
  bool ok = false;
  ReadPiece(reader, 1, 0, 100, &ok);  // direct: the read-through held nothing
  EXPECT_TRUE(ok);
  ASSERT_TRUE(WaitFor(reader, All(kHeld, 4, 5)));
}

TEST_F(DiskReaderTest, JumpingAheadReleasesTheItemsJumpedOver) {
  AddFiles(10, 2000);
  DiskReader reader(paths_);
  Plan plan;
  for (u32 i = 0; i < 10; ++i) plan.emplace_back(i, 2000);
  plan.emplace_back(8, 2000);  // planned twice: its first position counts
  reader.ReadAhead(plan);
  ASSERT_TRUE(WaitFor(reader, All(kHeld, 0, 11)));
  RemoveAllFiles();
  struct Case {
    u64 index;
    bool ok;  // served from memory
  };
  const Case cases[] = {{5, true}, {2, false}, {4, false}, {6, true}, {9, true}, {8, false}};
  for (const Case& c : cases) {
    bool ok = !c.ok;
    const Bytes got = ReadPiece(reader, c.index, 0, 2000, &ok);
    EXPECT_EQ(ok, c.ok) << c.index;
    if (ok) {
      EXPECT_EQ(got, contents_[c.index]);
    }
  }
}

TEST_F(DiskReaderTest, ANewPlanReplacesTheOldOne) {
  AddFiles(40, 50000);
  DiskReader reader(paths_);
  Plan first, second;
  for (u32 i = 0; i < 20; ++i) first.emplace_back(i, 50000);
  for (u32 i = 40; i-- > 20;) second.emplace_back(i, 50000);
  second.emplace_back(0, 50000);
  reader.ReadAhead(first);
  reader.ReadAhead(second);
  ASSERT_TRUE(WaitFor(reader, All(kHeld, 0, 21)));
  EXPECT_EQ(reader.PlanStates().size(), 21u);
  RemoveAllFiles();
  for (const auto& [index, size] : second) {
    bool ok = false;
    EXPECT_EQ(ReadPiece(reader, index, 0, size, &ok), contents_[index]);
    EXPECT_TRUE(ok) << index;
  }
}

TEST_F(DiskReaderTest, FilesThatChangeAfterCollection) {
  Add("same", kavtest::SampleRandom(3000, 1));
  Add("shrinks", kavtest::SampleRandom(3000, 2));
  Add("grows", kavtest::SampleRandom(3000, 3));
  Add("vanishes", kavtest::SampleRandom(3000, 4));
  Add("becomes-a-pipe", kavtest::SampleRandom(3000, 5));
  std::vector<Entry> entries;
  PathList paths;
  std::string error;
  ASSERT_TRUE(CollectInput(root_.string(), &entries, &paths, &error, nullptr)) << error;
  ASSERT_EQ(entries.size(), 6u);  // the folder, then the files by name
  const Bytes grown = kavtest::SampleRandom(5000, 33);
  // By name: 1 becomes-a-pipe, 2 grows, 3 same, 4 shrinks, 5 vanishes.
  Write(paths[4], Slice(grown, 0, 1000));
  Write(paths[2], grown);
  fs::remove(paths[5]);
  fs::remove(paths[1]);
  kavtest::MakeFifo(paths[1]);  // must not block a read; where none is made, it is gone

  for (const bool planned : {false, true}) {
    DiskReader reader(paths);
    if (planned) {
      Plan plan;
      for (u32 i = 1; i < entries.size(); ++i) plan.emplace_back(i, entries[i].size);
      reader.ReadAhead(plan);
      ASSERT_TRUE(WaitFor(reader, [](const std::vector<u32>& s) {
        return std::none_of(s.begin(), s.end(), [](u32 x) { return x == DiskReader::kReading; });
      }));
    }
    struct Case {
      u64 index;
      u64 offset, n;
      bool ok;
      Bytes expected;
    };
    const Case cases[] = {
        {1, 0, 3000, false, {}},
        {2, 0, 3000, true, Slice(grown, 0, 3000)},        // the collected size is held
        {2, 3000, 2000, true, Slice(grown, 3000, 2000)},  // beyond it: from the file
        {3, 0, 3000, true, kavtest::SampleRandom(3000, 1)},
        {4, 0, 3000, false, {}},                          // shorter than collected
        {4, 0, 1000, true, Slice(grown, 0, 1000)},
        {5, 0, 3000, false, {}},
        {0, 0, 1, false, {}},                             // a folder has no bytes
    };
    for (const Case& c : cases) {
      bool ok = !c.ok;
      const Bytes got = ReadPiece(reader, c.index, c.offset, c.n, &ok);
      EXPECT_EQ(ok, c.ok) << entries[c.index].name << " planned " << planned;
      if (ok) {
        EXPECT_EQ(got, c.expected) << entries[c.index].name;
      }
      u8 byte = 0;
      EXPECT_EQ(reader.ReadAt(c.index, c.offset + c.n - 1, &byte, 1), c.ok);
    }
  }
}

// With the listing, a file that changed since it was listed reads as the
// listing has it (never past its listed size, zeros past an early end) and is
// named, whichever way it is read; an unchanged one is not.
TEST_F(DiskReaderTest, AFileThatChangedReadsAsListedAndIsNamed) {
  const Bytes old = kavtest::SampleRandom(3000, 1);
  const Bytes other = kavtest::SampleRandom(3000, 2);
  const Bytes zeros(2000, 0);
  Bytes shortened = Slice(old, 0, 1000);
  shortened.insert(shortened.end(), zeros.begin(), zeros.end());
  Bytes longer = old;
  longer.insert(longer.end(), other.begin(), other.end());
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    Bytes expected;
    bool changed;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, old, false},
      {"shrank", [](const fs::path& p) { fs::resize_file(p, 1000); }, shortened, true},
      {"grew", [&](const fs::path& p) { Write(p, longer); }, old, true},
      {"rewritten at its size",
       [&](const fs::path& p) {
         Write(p, other);
         // A time of its own, whatever the clock's step.
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
       },
       other, true},
  };
  enum Path { kSequential, kReadAt, kHandle, kHeldAhead };
  for (const Case& c : cases) {
    for (const Path path : {kSequential, kReadAt, kHandle, kHeldAhead}) {
      SCOPED_TRACE(std::string(c.what) + " through path " + std::to_string(path));
      Write(root_ / "f", old);
      std::vector<Entry> entries;
      PathList paths;
      std::string error;
      ASSERT_TRUE(CollectInput((root_ / "f").string(), &entries, &paths, &error, nullptr));
      c.change(paths[0]);
      DiskReader reader(paths, entries);
      Bytes got(old.size());
      bool ok = false;
      if (path == kSequential) {
        ok = reader.Read(0, 0, got.data(), 1000) && reader.Read(0, 1000, got.data() + 1000, 2000);
      } else if (path == kReadAt) {
        ok = reader.ReadAt(0, 0, got.data(), got.size());
      } else if (path == kHandle) {
        const std::unique_ptr<EntryReader::Handle> handle = reader.OpenFile(0);
        ok = handle != nullptr && handle->ReadAt(0, got.data(), got.size());
      } else {
        reader.ReadAhead({{0, old.size()}});
        ASSERT_TRUE(WaitFor(reader, [](const std::vector<u32>& s) {
          return s.size() == 1 && s[0] != DiskReader::kReading;
        }));
        ok = reader.Read(0, 0, got.data(), got.size());
      }
      ASSERT_TRUE(ok);
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(reader.Changed(), c.changed ? std::vector<u64>{0} : std::vector<u64>{});
      EXPECT_EQ(reader.ChangedWarnings(entries),
                c.changed ? std::vector<std::string>{"f changed while it was read"}
                          : std::vector<std::string>{});
    }
  }
}

TEST_F(DiskReaderTest, ALargeFirstItemIsReadDirectlyWithoutWaiting) {
  const u64 big = u64{1} << 30;
  paths_.push_back(root_ / "big");
  { std::ofstream(paths_.back()).put('\0'); }
  fs::resize_file(paths_.back(), big);  // sparse: reading it costs little
  AddFiles(2, 100);
  DiskReader reader(paths_);
  reader.ReadAhead({{0, big}, {1, 100}, {2, 100}});
  bool ok = false;
  EXPECT_EQ(ReadPiece(reader, 0, big - 4096, 4096, &ok), Bytes(4096, 0));
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadPiece(reader, 1, 0, 100, &ok), contents_[0]);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(WaitFor(reader, All(kDone, 0, 2)));
}

TEST_F(DiskReaderTest, DestroyingStopsEveryThread) {
  AddFiles(300, 20000);
  Plan plan;
  for (u32 i = 0; i < paths_.size(); ++i) plan.emplace_back(i, 20000);
  for (int round = 0; round < 20; ++round) {
    DiskReader reader(paths_);
    reader.ReadAhead(plan);
    if (round % 2) {
      bool ok = false;
      ReadPiece(reader, round, 0, 20000, &ok);
      EXPECT_TRUE(ok);
    }
  }
  DiskReader idle(paths_);
  idle.ReadAhead({});  // threads that never find anything to do
}

struct Collected {
  std::vector<Entry> entries;
  PathList paths;
};

Collected CollectOrFail(const fs::path& input) {
  Collected c;
  std::string error;
  EXPECT_TRUE(CollectInput(input.string(), &c.entries, &c.paths, &error, nullptr)) << error;
  return c;
}

Settings FastSettings() {
  Settings settings;
  settings.tier = FindTier("fast");
  settings.threads = 4;
  return settings;
}

// Compresses the collected entries through a disk reader over their paths
// that knows their listing, as the front ends make it.
bool CompressCollected(Collected& c, MemoryArchive& archive, std::string* error) {
  DiskReader reader(c.paths, c.entries);
  return Compress(c.entries, reader, FastSettings(), archive, nullptr, error);
}

// Collected again after extraction, every entry has come back the same:
// name, kind, size, link target, permission bits and (for all but folders,
// whose times extraction does not keep) modification time.
void ExpectSameEntries(const std::vector<Entry>& expected, const std::vector<Entry>& back) {
  ASSERT_EQ(back.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Entry& a = expected[i];
    const Entry& b = back[i];
    ASSERT_EQ(b.name, a.name);
    EXPECT_EQ(b.is_dir, a.is_dir) << a.name;
    EXPECT_EQ(b.size, a.size) << a.name;
    EXPECT_EQ(b.link, a.link) << a.name;
    EXPECT_EQ(b.permissions, a.permissions) << a.name;
    if (!a.is_dir) {
      EXPECT_EQ(b.mtime, a.mtime) << a.name;
    }
  }
}

TEST_F(DiskReaderTest, ACollectedTreeComesBackThroughAnArchive) {
  const fs::path tree = root_ / "tree";
  fs::create_directories(tree / "src" / "deep" / "er");
  fs::create_directories(tree / "empty");
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"src/notes.txt", kavtest::SampleText()},
      {"src/deep/code.cc", kavtest::SampleSource()},
      {"src/deep/er/program", kavtest::SampleElf()},
      {"photo.bmp", kavtest::SampleImage()},
      {"large.bin", kavtest::SampleRandom(5 << 20, 7)},  // read through, not held
      {"\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", kavtest::SampleRandom(100, 8)},
      {"zero", {}},
  };
  for (const auto& [name, data] : files) {
    fs::create_directories((tree / name).parent_path());
    Write(tree / name, data);
  }
  if (!kavtest::SymlinksMade(root_)) GTEST_SKIP() << "no symbolic links can be made here";
  kavtest::Symlink("src/notes.txt", tree / "link");
  kavtest::Symlink("../../..", tree / "src" / "up");  // out/tree/src/../../.. leaves out/
  fs::permissions(tree / "src/deep/er/program", fs::perms(0755));

  Collected in = CollectOrFail(tree);
  const std::vector<Entry> collected = in.entries;
  MemoryArchive archive;
  std::string error;
  ASSERT_TRUE(CompressCollected(in, archive, &error)) << error;
  const fs::path out = root_ / "out";
  {
    MemoryArchive source(archive.bytes());
    DiskWriter writer(out.string(), false);
    ASSERT_TRUE(Decompress(source, 4, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
  }
  // Only the link "up", which points outside the extraction folder, stays out.
  const Collected back = CollectOrFail(out / "tree");
  std::vector<Entry> expected;
  for (const Entry& e : collected) {
    if (e.name != "tree/src/up") expected.push_back(e);
  }
  ExpectSameEntries(expected, back.entries);
  for (const auto& [name, data] : files) {
    Bytes got(data.size());
    EXPECT_TRUE(ReadFileRange(out / "tree" / name, 0, got.data(), got.size())) << name;
    EXPECT_EQ(got, data) << name;
  }
}

// True when the first `size` bytes of the two files are the same; read in
// pieces of at most 1 MiB, so that a huge file needs no copy in memory and a
// small one no large buffer.
bool SameContents(const fs::path& a, const fs::path& b, u64 size) {
  Bytes x(std::min<u64>(size, 1 << 20)), y(x.size());
  for (u64 at = 0; at < size; at += x.size()) {
    const u64 n = std::min<u64>(x.size(), size - at);
    if (!ReadFileRange(a, at, x.data(), n) || !ReadFileRange(b, at, y.data(), n) ||
        !std::equal(x.begin(), x.begin() + n, y.begin())) {
      return false;
    }
  }
  return true;
}

// The huge file's size: 300 MiB, or 32 MiB under the sanitizers, which make
// compressing 300 MiB take a minute and check nothing more for the size.
constexpr u64 kHugeSize = (kavtest::kSanitized ? u64{32} : u64{300}) << 20;

// A huge file that compresses well: one 4 KiB text again and again, each
// copy starting with its own offset, so that a piece put in the wrong place
// shows.
void WriteHugeFile(const fs::path& path) {
  constexpr u64 kPage = 4096;
  const Bytes text = kavtest::SampleText();
  ASSERT_GE(text.size(), kPage);
  std::vector<char> piece(1 << 20);
  std::ofstream out(path, std::ios::binary);
  for (u64 at = 0; at < kHugeSize; at += piece.size()) {
    for (u64 page = 0; page < piece.size(); page += kPage) {
      std::copy(text.begin(), text.begin() + kPage, piece.begin() + page);
      const u64 offset = at + page;
      std::memcpy(piece.data() + page, &offset, sizeof offset);
    }
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  ASSERT_TRUE(out.good());
}

void SetTime(const fs::path& path, i64 ns) {
  SetFileMTime(path, ns);
  ASSERT_EQ(FactsOf(path, false).mtime, ns) << path;
}

// The installed files of a Debian package (cmake-data, which the build
// needs), as they are on this machine.
fs::path PackageTree() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/share", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("cmake-3.") && fs::is_directory(e.path() / "Modules")) {
      return e.path() / "Modules";
    }
  }
  return {};
}

// Through every stage of both directions: a package's installed tree and a
// tree of the hard cases, collected as two inputs, compressed through the
// disk reader into an archive in memory and extracted by the disk writer
// into a new folder, come back with the same names, contents, links, file
// times and permission bits.
TEST_F(DiskReaderTest, ARealTreeComesBackEqualThroughCollectionArchiveAndWriter) {
  const fs::path package = PackageTree();
  ASSERT_FALSE(package.empty()) << "no /usr/share/cmake-3.*/Modules (package cmake-data)";
  const fs::path own = root_ / "own";
  const std::string unicode = "\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE6\x96\x87\xE4\xBB\xB6";
  fs::create_directories(own / "deep" / "er" / "est");
  fs::create_directories(own / "empty");
  fs::create_directories(own / "empty-too" / "inside");
  fs::create_directories(own / unicode);
  Write(own / unicode / "\xE7\x94\xBB\xE5\x83\x8F.bmp", kavtest::SampleImage());
  Write(own / "deep" / "er" / "est" / "program", kavtest::SampleElf());
  Write(own / "zero", {});
  Write(own / "read-only.txt", kavtest::SampleSource());
  WriteHugeFile(own / "huge.bin");
  ASSERT_EQ(fs::file_size(own / "huge.bin"), kHugeSize);
  if (!kavtest::SymlinksMade(root_)) GTEST_SKIP() << "no symbolic links can be made here";
  kavtest::Symlink("deep/er/est/program", own / "to-file");
  kavtest::Symlink("deep/er", own / "to-folder");
  kavtest::Symlink("nothing-here", own / "dangling");
  kavtest::Symlink("../" + unicode, own / "deep" / "up-and-over");
  fs::permissions(own / "deep/er/est/program", fs::perms(0755));
  fs::permissions(own / "read-only.txt", fs::perms(0444));
  fs::permissions(own / "huge.bin", fs::perms(0600));
  fs::permissions(own / "empty", fs::perms(0700));
  SetTime(own / "deep/er/est/program", 1700000000123456789);
  SetTime(own / "read-only.txt", -1234567890123456789);  // before 1970
  SetTime(own / "zero", 1);

  const std::vector<std::string> inputs = {package.string(), own.string()};
  Collected in;
  std::string error;
  ASSERT_TRUE(CollectInputs(inputs, &in.entries, &in.paths, &error, nullptr)) << error;
  const std::vector<Entry> collected = in.entries;
  MemoryArchive archive;
  ASSERT_TRUE(CompressCollected(in, archive, &error)) << error;
  EXPECT_LT(archive.bytes().size(), u64{64} << 20);
  const fs::path out = root_ / "out";
  {
    MemoryArchive source(archive.bytes());
    DiskWriter writer(out.string(), false);
    ASSERT_TRUE(Decompress(source, 4, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
    EXPECT_EQ(writer.links_made, 4);
    EXPECT_TRUE(writer.refused.empty());
  }

  Collected back;
  const std::vector<std::string> outputs = {(out / "Modules").string(), (out / "own").string()};
  ASSERT_TRUE(CollectInputs(outputs, &back.entries, &back.paths, &error, nullptr)) << error;
  ExpectSameEntries(collected, back.entries);
  ASSERT_FALSE(HasFatalFailure());
  for (std::size_t i = 0; i < collected.size(); ++i) {
    const Entry& a = collected[i];
    if (!a.is_dir && a.link.empty()) {
      EXPECT_TRUE(SameContents(in.paths[i], back.paths[i], a.size)) << a.name;
    }
  }
  // Nothing else: no staging folder left behind.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(out)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"Modules", "own"}));
}

TEST_F(DiskReaderTest, ACompressionNamesAFileThatWentAway) {
  fs::create_directories(root_ / "tree");
  Write(root_ / "tree" / "stays", kavtest::SampleRandom(3000, 1));
  Write(root_ / "tree" / "goes", kavtest::SampleRandom(3000, 2));
  Collected in = CollectOrFail(root_ / "tree");
  fs::remove(root_ / "tree" / "goes");
  MemoryArchive archive;
  std::string error;
  EXPECT_FALSE(CompressCollected(in, archive, &error));
  EXPECT_EQ(error, "cannot read tree/goes");
  EXPECT_EQ(archive.Tell(), 0u);
}

// A read the system refuses is kept with the file's path and the system's
// words, whichever way it was read; one that only ran past the listed size
// is not the system's, and a later sound read does not erase the failure.
TEST_F(DiskReaderTest, ARefusedReadNamesThePathAndTheReason) {
  AddFiles(2, 3000);
  fs::remove(paths_[1]);
  const std::string gone = "cannot read " + ShownName(paths_[1]) + ": " +
                           kavtest::SystemWords(ENOENT, kavtest::kWinFileNotFound);
  const std::vector<Entry> listing(2, [] {
    Entry e;
    e.size = 3000;
    return e;
  }());
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    DiskReader reader(paths_, listing);
    u8 byte = 0;
    const bool read = way == 0   ? reader.Read(1, 0, &byte, 1)
                      : way == 1 ? reader.ReadAt(1, 0, &byte, 1)
                                 : reader.OpenFile(1) != nullptr;
    EXPECT_FALSE(read);
    EXPECT_EQ(reader.ReadFailure(1), gone);
    EXPECT_FALSE(reader.ReadAt(0, 3000, &byte, 1));
    EXPECT_TRUE(reader.Read(0, 0, &byte, 1));
    EXPECT_EQ(reader.ReadFailure(0), "");
  }
}

// Passes every read on to a disk reader, and calls `hook` when the
// compression hands over its read plan: after the planning steps have read
// what they read, before any read of the blocks (the read-ahead's included),
// so that a file changes between the two. It also watches the sequential
// reads, which belong to the block pipeline's one reading thread alone: the
// threads that made them, and how many came before the plan.
class WatchingReader final : public EntryReader {
 public:
  explicit WatchingReader(DiskReader& inner, std::function<void()> hook = nullptr)
      : inner_(inner), hook_(std::move(hook)) {}
  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      readers_.insert(std::this_thread::get_id());
      if (!planned_) ++before_plan_;
    }
    return inner_.Read(index, offset, buffer, n);
  }
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override {
    return inner_.ReadAt(index, offset, buffer, n);
  }
  void ReadAhead(std::vector<std::pair<u32, u64>> plan) override {
    if (hook_) std::exchange(hook_, nullptr)();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      planned_ = true;
    }
    inner_.ReadAhead(std::move(plan));
  }
  std::unique_ptr<Handle> OpenFile(u64 index) override { return inner_.OpenFile(index); }

  std::size_t ReadingThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readers_.size();
  }
  u64 ReadsBeforePlan() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return before_plan_;
  }

 private:
  DiskReader& inner_;
  std::function<void()> hook_;
  mutable std::mutex mutex_;
  std::set<std::thread::id> readers_;
  bool planned_ = false;
  u64 before_plan_ = 0;
};

// A file that changes after it was listed, or between the planning and the
// reading of the blocks, is archived at its listed size (zeros past an early
// end) and named; the compression does not fail, and the other files come
// back as they were.
TEST_F(DiskReaderTest, ACompressionKeepsAChangedFileAtItsListedSizeAndNamesIt) {
  const Bytes old = kavtest::SampleRandom(3000, 3);
  const Bytes stays = kavtest::SampleRandom(3000, 1);
  Bytes shortened = Slice(old, 0, 1000);
  shortened.resize(old.size(), 0);
  Bytes longer = old;
  longer.resize(5000, 7);
  struct Case {
    const char* what;
    bool during;  // between planning and reading the blocks, else before
    std::function<void(const fs::path&)> change;
    Bytes expected;
  };
  const Case cases[] = {
      {"shrinks before", false, [](const fs::path& p) { fs::resize_file(p, 1000); }, shortened},
      {"shrinks during", true, [](const fs::path& p) { fs::resize_file(p, 1000); }, shortened},
      {"grows before", false, [&](const fs::path& p) { Write(p, longer); }, old},
      {"grows during", true, [&](const fs::path& p) { Write(p, longer); }, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "tree");
    fs::create_directories(root_ / "tree");
    Write(root_ / "tree" / "stays", stays);
    Write(root_ / "tree" / "changes", old);
    Collected in = CollectOrFail(root_ / "tree");
    const fs::path changes = root_ / "tree" / "changes";
    DiskReader disk(in.paths, in.entries);
    if (!c.during) c.change(changes);
    WatchingReader reader(disk, c.during ? std::function<void()>([&] { c.change(changes); })
                                         : std::function<void()>());
    MemoryArchive archive;
    std::string error;
    ASSERT_TRUE(Compress(in.entries, reader, FastSettings(), archive, nullptr, &error)) << error;
    EXPECT_EQ(disk.ChangedWarnings(in.entries),
              std::vector<std::string>{"tree/changes changed while it was read"});

    const fs::path out = root_ / "out";
    fs::remove_all(out);
    {
      MemoryArchive source(archive.bytes());
      DiskWriter writer(out.string(), false);
      ASSERT_TRUE(Decompress(source, 4, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
    }
    EXPECT_EQ(kavtest::ReadFileBytes((out / "tree" / "changes").string()), c.expected);
    EXPECT_EQ(kavtest::ReadFileBytes((out / "tree" / "stays").string()), stays);
  }
}

// Text of exactly `size` bytes from `line(i)`, i = 0, 1, ..., cut in the
// middle of the last line it needs.
std::string Lines(u64 size, const std::function<std::string(u64)>& line) {
  std::string text;
  for (u64 i = 0; text.size() < size; ++i) text += line(i);
  text.resize(size);
  return text;
}

// A table as data sets ship them: a header line, then `size` bytes of
// numbered rows of seven figures.
std::string Table(u64 seed, u64 size) {
  u64 state = seed;
  auto figure = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return std::to_string(state >> 54) + "." + std::to_string((state >> 40) % 10000);
  };
  return "id,a,b,c,d,e,f,g\n" + Lines(size, [&](u64 i) {
           std::string row = std::to_string(i);
           for (int k = 0; k < 7; ++k) row += "," + figure();
           return row + "\n";
         });
}

// Files nobody touches are never seen changed, however the compression's
// threads read them: a tree of many tables beside service models and
// sources, small files held by the read-ahead and a table over its 4 MiB
// read through, is compressed at "balanced" on eight threads again and
// again, with several streams, math probes and background codings reading
// at once. Every sequential read comes from the block pipeline's one thread
// once the read plan is given, and the archive brings every file back.
TEST_F(DiskReaderTest, FilesNobodyTouchesAreNeverSeenChangedAtEightThreads) {
  Settings settings;
  settings.tier = FindTier("balanced");
  settings.threads = 8;
  if (!UnknownCodec(settings).empty()) GTEST_SKIP() << UnknownCodec(settings) << " is not built";
  const fs::path tree = root_ / "tree";
  std::vector<std::pair<std::string, std::string>> files = {
      {"big/through.csv", Table(1, (u64{4} << 20) + 123)}};
  const u64 table_sizes[] = {700, 2500, 9000, 24000, 61000};
  for (u64 i = 0; i < 60; ++i) {
    files.emplace_back("tables/t" + std::to_string(i) + ".csv", Table(i + 2, table_sizes[i % 5]));
  }
  for (u64 i = 0; i < 20; ++i) {
    files.emplace_back("models/m" + std::to_string(i) + ".json",
                       "{\n" + Lines(3000 + 9000 * (i % 4), [i](u64 k) {
                         return "  \"Op" + std::to_string(k) + "\": {\"http\": \"POST /" +
                                std::to_string(k * (i + 3)) + "\", \"input\": \"Op" +
                                std::to_string(k) + "Request\"},\n";
                       }) + "\n}\n");
    files.emplace_back("code/m" + std::to_string(i) + ".py",
                       Lines(4000 + 15000 * (i % 3), [i](u64 k) {
                         return "def f" + std::to_string(k) + "(x):\n    return x * " +
                                std::to_string((k * 7 + i) % 97) + " + " + std::to_string(k % 13) +
                                "\n\n";
                       }));
  }
  for (const auto& [name, text] : files) {
    fs::create_directories((tree / name).parent_path());
    Write(tree / name, Bytes(text.begin(), text.end()));
  }
  const Collected in = CollectOrFail(tree);
  std::string error;
  std::vector<u8> bytes;
  for (int round = 0; round < (kavtest::kSanitized ? 2 : 6); ++round) {
    SCOPED_TRACE(round);
    std::vector<Entry> entries = in.entries;
    DiskReader disk(in.paths, in.entries);
    WatchingReader reader(disk);
    MemoryArchive archive;
    ASSERT_TRUE(Compress(entries, reader, settings, archive, nullptr, &error)) << error;
    EXPECT_EQ(disk.ChangedWarnings(in.entries), std::vector<std::string>());
    EXPECT_EQ(reader.ReadsBeforePlan(), 0u);
    EXPECT_EQ(reader.ReadingThreads(), 1u);
    bytes = archive.bytes();
  }
  const fs::path out = root_ / "out";
  {
    MemoryArchive source(bytes);
    DiskWriter writer(out.string(), false);
    ASSERT_TRUE(Decompress(source, 4, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
  }
  for (const auto& [name, text] : files) {
    EXPECT_TRUE(SameContents(tree / name, out / "tree" / name, text.size())) << name;
  }
}

}  // namespace
}  // namespace mkav
