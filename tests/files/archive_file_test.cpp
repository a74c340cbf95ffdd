#include "core/files/archive_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files/fsutil.h"
#include "tests/support/host.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;
using kavtest::Bytes;

class ArchiveFileTest : public ::testing::Test {
 protected:

  std::string At(const std::string& name) const { return (root_ / name).string(); }
  void Put(const std::string& name, const std::string& text) const {
    std::ofstream(At(name), std::ios::binary) << text;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(At(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
    return names;
  }

  kavtest::TempFolder temp_{"archive-file"};
  const fs::path root_ = temp_.path();
};

const u8* Bytes8(const char* text) { return reinterpret_cast<const u8*>(text); }

TEST_F(ArchiveFileTest, SinkWritesPatchesReadsBackAndTruncates) {
  std::atomic<u64> shown{99};
  FileArchiveSink sink(At("a.kav"));
  ASSERT_TRUE(sink.is_open());
  EXPECT_EQ(Names(), std::set<std::string>{"a.kav.partial"});
  sink.written = &shown;
  ASSERT_TRUE(sink.Write(Bytes8("0123456789"), 10));
  EXPECT_EQ(sink.Tell(), 10u);
  EXPECT_EQ(shown, 10u);

  struct Case {
    u64 offset;
    u64 n;
    bool ok;
  };
  const Case ranges[] = {{0, 10, true}, {10, 0, true}, {4, 6, true}, {4, 7, false},
                         {11, 0, false}, {~u64{0}, 2, false}, {2, ~u64{0}, false}};
  for (const Case& c : ranges) {
    u8 buffer[16] = {};
    EXPECT_EQ(sink.ReadBack(c.offset, buffer, c.n), c.ok) << c.offset << "+" << c.n;
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.n),
                std::string("0123456789").substr(c.offset, c.n));
    }
    EXPECT_EQ(sink.WriteAt(c.offset, Bytes8("abcdefghij"), c.n), c.ok) << c.offset << "+" << c.n;
    ASSERT_TRUE(sink.WriteAt(0, Bytes8("0123456789"), 10));  // undo
  }
  // Patching and reading back leave the stream at the end for the next append.
  ASSERT_TRUE(sink.WriteAt(2, Bytes8("ab"), 2));
  u8 back[3];
  ASSERT_TRUE(sink.ReadBack(7, back, 3));
  ASSERT_TRUE(sink.Write(Bytes8("XY"), 2));
  EXPECT_EQ(sink.Tell(), 12u);

  EXPECT_FALSE(sink.Truncate(13));
  EXPECT_EQ(sink.Tell(), 12u);
  ASSERT_TRUE(sink.Truncate(5));
  EXPECT_EQ(sink.Tell(), 5u);
  EXPECT_EQ(shown, 5u);
  ASSERT_TRUE(sink.Write(Bytes8("Z"), 1));
  ASSERT_TRUE(sink.Commit());
  EXPECT_EQ(Get("a.kav"), "01ab4Z");
  EXPECT_EQ(Names(), std::set<std::string>{"a.kav"});

  FileArchiveSink emptied(At("b.kav"));
  ASSERT_TRUE(emptied.Write(Bytes8("abc"), 3));
  ASSERT_TRUE(emptied.Truncate(0));
  ASSERT_TRUE(emptied.Commit());
  EXPECT_EQ(Get("b.kav"), "");
}

TEST_F(ArchiveFileTest, UncommittedSinkLeavesNothingAndKeepsTheOldArchive) {
  Put("a.kav", "old archive");
  {
    FileArchiveSink sink(At("a.kav"));
    ASSERT_TRUE(sink.is_open());
    ASSERT_TRUE(sink.Write(Bytes8("new"), 3));
  }
  EXPECT_EQ(Names(), std::set<std::string>{"a.kav"});
  EXPECT_EQ(Get("a.kav"), "old archive");

  // A side file that cannot be made: nothing works and nothing is left.
  FileArchiveSink nowhere(At("missing/a.kav"));
  EXPECT_FALSE(nowhere.is_open());
  EXPECT_FALSE(nowhere.Write(Bytes8("x"), 1));
  EXPECT_EQ(nowhere.Tell(), 0u);
  EXPECT_FALSE(nowhere.Commit());
}

// A side file that is there before the sink (another run's unfinished
// archive, a file of the user's, a link) is not the sink's: it is never
// written, emptied or removed, and the failure says what is in the way.
TEST_F(ArchiveFileTest, ASideFileThatIsThereIsNeverTakenOver) {
  Put("elsewhere.txt", "a file a link leads to");
  Put("a.kav", "old archive");
  Put("a.kav.partial", "someone's file");
  fs::create_directory(At("folder.kav.partial"));
  std::vector<std::string> archives = {"a.kav", "folder.kav"};
  if (kavtest::SymlinksMade(root_)) {
    kavtest::Symlink(At("elsewhere.txt"), At("link.kav.partial"));
    archives.push_back("link.kav");
  }
  const std::set<std::string> before = Names();
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    {
      FileArchiveSink sink(At(archive));
      EXPECT_FALSE(sink.is_open());
      EXPECT_FALSE(sink.Write(Bytes8("new"), 3));
      EXPECT_FALSE(sink.Commit());
      EXPECT_EQ(sink.Failure(), "cannot write " + FullName(PathFromUtf8(At(archive))) + ": " +
                                    FullName(PathFromUtf8(At(archive + ".partial"))) +
                                    " already exists (another run may be writing it): remove it, "
                                    "or name another archive");
    }
    EXPECT_EQ(Names(), before);
  }
  EXPECT_EQ(Get("a.kav.partial"), "someone's file");
  EXPECT_EQ(Get("a.kav"), "old archive");
  EXPECT_EQ(Get("elsewhere.txt"), "a file a link leads to");
}

// A signal's end removes the side files that sinks hold, each only while it
// is the sink's own: never a committed archive, a file the sink did not
// make, or one that took the name since (and no sink removes that later).
TEST_F(ArchiveFileTest, HeldSideFilesAreRemovedOnlyWhileTheyAreTheSinksOwn) {
  Put("taken.kav.partial", "someone's file");
  {
    FileArchiveSink committed(At("a.kav"));
    ASSERT_TRUE(committed.Write(Bytes8("a"), 1));
    ASSERT_TRUE(committed.Commit());
    FileArchiveSink held(At("b.kav"));
    ASSERT_TRUE(held.Write(Bytes8("b"), 1));
    FileArchiveSink replaced(At("c.kav"));
    fs::rename(At("c.kav.partial"), At("c-moved"));
    Put("c.kav.partial", "took the name");
    FileArchiveSink taken(At("taken.kav"));
    ASSERT_FALSE(taken.is_open());

    RemoveHeldSideFiles();
    EXPECT_FALSE(held.Commit()) << "its side file is gone";
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"a.kav", "c-moved", "c.kav.partial", "taken.kav.partial"}));
  EXPECT_EQ(Get("a.kav"), "a");
  EXPECT_EQ(Get("c.kav.partial"), "took the name");
  EXPECT_EQ(Get("taken.kav.partial"), "someone's file");
}

TEST_F(ArchiveFileTest, CommitReplacesInOneStepOrKeepsTheOldArchive) {
  const Bytes data = kavtest::SampleRandom(3 << 20, 11);  // more than the stream buffer
  Put("a.kav", "old archive");
  {
    FileArchiveSink sink(At("a.kav"));
    ASSERT_TRUE(sink.Write(data.data(), data.size()));
    ASSERT_TRUE(sink.Commit());
  }
  EXPECT_EQ(kavtest::ReadFileBytes(At("a.kav")), data);
  EXPECT_EQ(Names(), std::set<std::string>{"a.kav"});

  // Renames that fail: the side file vanished, or a folder holds the name.
  struct Case {
    const char* archive;
    bool remove_side_file;
  };
  const Case cases[] = {{"a.kav", true}, {"folder.kav", false}};
  fs::create_directory(At("folder.kav"));
  Put("folder.kav/inside", "kept");
  for (const Case& c : cases) {
    {
      FileArchiveSink sink(At(c.archive));
      ASSERT_TRUE(sink.Write(Bytes8("new"), 3));
      if (c.remove_side_file) fs::remove(At(std::string(c.archive) + ".partial"));
      EXPECT_FALSE(sink.Commit()) << c.archive;
      EXPECT_FALSE(sink.Write(Bytes8("x"), 1));
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"a.kav", "folder.kav"})) << c.archive;
  }
  EXPECT_EQ(kavtest::ReadFileBytes(At("a.kav")), data);
  EXPECT_EQ(Get("folder.kav/inside"), "kept");
}

// A failure to create, write or commit the archive is kept with the
// system's reason, and names the archive by its full path.
TEST_F(ArchiveFileTest, FailuresNameTheArchiveAndTheReason) {
  const Bytes data = kavtest::SampleRandom(3 << 20, 12);  // more than the stream buffer
  fs::create_directory(At("folder.kav"));
  struct Case {
    const char* archive;
    std::function<bool(FileArchiveSink&)> use;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"missing/a.kav", [](FileArchiveSink& s) { return s.is_open(); },
       kavtest::SystemWords(ENOENT, kavtest::kWinPathNotFound)},
      {"folder.kav", [](FileArchiveSink& s) { return s.Write(Bytes8("new"), 3) && s.Commit(); },
       kavtest::FolderWriteReason()},
  };
  // As on a full disk (files cannot grow past 2 bytes where the system
  // sets such a limit): a write fails while the archive is written, or when
  // its last bytes leave the stream's buffer at the commit.
  cases.push_back({"full.kav", [&](FileArchiveSink& s) { return s.Write(data.data(), data.size()); },
                   "File too large"});
  cases.push_back({"late.kav", [](FileArchiveSink& s) { return s.Write(Bytes8("new"), 3) && s.Commit(); },
                   "File too large"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::optional<kavtest::FileSizeLimit> limit;
    if (c.reason == "File too large" && !limit.emplace(2).active()) continue;
    FileArchiveSink sink(At(c.archive));
    EXPECT_FALSE(c.use(sink));
    EXPECT_EQ(sink.Failure(), "cannot write " + FullName(PathFromUtf8(At(c.archive))) + ": " + c.reason);
  }
  FileArchiveSink sound(At("sound.kav"));
  EXPECT_TRUE(sound.Write(data.data(), data.size()) && sound.Commit());
  EXPECT_EQ(sound.Failure(), "");
}

TEST_F(ArchiveFileTest, SourceReadsWithinItsSize) {
  const Bytes data = kavtest::SampleRandom(3 << 20, 5);
  {
    std::ofstream out(At("a.kav"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  FileArchiveSource source(At("a.kav"));
  EXPECT_EQ(source.Size(), data.size());
  EXPECT_EQ(source.recovery_percent, 0);
  EXPECT_EQ(FileArchiveSource(At("a.kav"), true).Size(), data.size());
  struct Case {
    u64 offset;
    u64 n;
    bool ok;
  };
  const u64 size = data.size();
  const Case cases[] = {{0, 65536, true},      {65536, 65536, true},      {131072, 1, true},
                        {1000000, 5, true},    {size - 100, 100, true},   {size - 100, 101, false},
                        {size, 0, true},       {size + 1, 0, false},      {~u64{0}, 1, false},
                        {5, ~u64{0}, false},   {12, size - 12, true}};
  for (const Case& c : cases) {
    Bytes got(c.ok ? c.n : 1);
    EXPECT_EQ(source.ReadAt(c.offset, got.data(), c.n), c.ok) << c.offset << "+" << c.n;
    if (c.ok && c.n > 0) {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(c.offset)))
          << c.offset;
    }
  }

  // Nothing to read: a missing file or a folder.
  for (const char* name : {"missing.kav", ""}) {
    FileArchiveSource none(At(name));
    EXPECT_EQ(none.Size(), 0u) << name;
    u8 byte = 0;
    EXPECT_FALSE(none.ReadAt(0, &byte, 0)) << name;
  }
}

TEST_F(ArchiveFileTest, SourceSeeksAgainAfterAFailedRead) {
  Put("a.kav", std::string(100, 'a') + std::string(100, 'b'));
  FileArchiveSource source(At("a.kav"));
  ASSERT_EQ(source.Size(), 200u);
  u8 buffer[20];
  // The file shrinks under the reader: a read in bounds comes up short and
  // leaves the stream somewhere inside the range.
  fs::resize_file(At("a.kav"), 110);
  EXPECT_FALSE(source.ReadAt(100, buffer, 20));
  // Grown back with other bytes: the next read must seek to its offset
  // even though it starts where the failed range ended.
  {
    std::fstream out(At("a.kav"), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(110);
    out << std::string(10, 'c') << std::string(80, 'd');
  }
  ASSERT_TRUE(source.ReadAt(120, buffer, 10));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), std::string(10, 'd'));
}

}  // namespace
}  // namespace mkav
