/*
 * Runs the engine's file layer against a real temporary folder and checks its results, error codes
 * and side effects on disk. The fixture gives each test its own root, with helpers that build
 * files and read them back through the standard library, so the calls under test are judged by
 * independent means. Later groups build on earlier ones: path operations, times and modes first,
 * then folder walks and streams, then staged files that get their final name once complete, and
 * locked work folders. Where a system lacks links, permission bits, zones or space reservation, a
 * probe skips the test or narrows its cases.
 */
#include "core/files/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/files/fsutil.h"
#include "core/files/settings.h"
#include "core/files/settings_system.h"
#include "tests/support/host.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;
using kavtest::Bytes;

// A fresh folder under the temporary folder, removed with everything in it.
class FilesTest : public ::testing::Test {
 protected:

  fs::path At(const std::string& name) const { return root_ / name; }
  // Creates the parent folders first, so "tree/a/x" needs no setup. Binary mode keeps the bytes
  // exact, and the unnamed stream closes at the end of its statement, so the file is complete on
  // return.
  void Put(const std::string& name, const std::string& text) const {
    fs::create_directories(At(name).parent_path());
    std::ofstream(At(name), std::ios::binary) << text;
  }
  // Gives an empty string for a missing file as well as for an empty one, so comparing with ""
  // does not by itself show that the file exists.
  std::string Get(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lists the root's direct entries without descending. Comparing the whole set reveals stray
  // leftovers that a check on single names would miss.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
    return names;
  }
  // True when files here keep a zone (an extended attribute, a named stream).
  bool TakesZones() const {
    // The probe file stays in the root afterwards; a test that later compares Names() has to
    // remove it first.
    Put("probe", "");
    settings_system::WriteZone(At("probe"), "ZoneId=3");
    return settings_system::ReadZone(At("probe")) == "ZoneId=3";
  }
  // Skips the test where no symbolic link can be made.
  bool NoLinks() const { return !kavtest::SymlinksMade(root_); }

  // Must be declared before root_: members are initialised in declaration order, and root_ is read
  // from temp_.
  kavtest::TempFolder temp_{"files"};
  const fs::path root_ = temp_.path();
};

// Passes false to read the item itself, so a link's own time can be told from its target's, which
// FileMTime gives.
i64 MTimeNs(const fs::path& path) { return FactsOf(path, false).mtime; }

std::string ZoneOf(const fs::path& path) { return settings_system::ReadZone(path); }

constexpr char kNoLinks[] = "no symbolic links can be made here (wine makes none)";

TEST_F(FilesTest, PathStatusReportsTypesLinksAndAbsence) {
  Put("file", "abc");
  fs::permissions(At("file"), fs::perms(0640));
  fs::create_directory(At("folder"));
  struct Case {
    const char* name;
    bool follow;
    fs::file_type type;
  };
  std::vector<Case> cases = {
      {"file", false, fs::file_type::regular},
      {"folder", true, fs::file_type::directory},
      {"missing", false, fs::file_type::not_found},
      {"file/below", false, fs::file_type::not_found},  // a file on the way
  };
  if (!NoLinks()) {
    // A relative target is resolved from the folder that holds the link, not from the working
    // folder, so the bare name reaches the item beside it.
    kavtest::Symlink("folder", At("to_folder"));
    kavtest::Symlink("missing", At("dangling"));
    cases.insert(cases.end(), {{"to_folder", false, fs::file_type::symlink},
                               {"to_folder", true, fs::file_type::directory},
                               {"dangling", false, fs::file_type::symlink},
                               {"dangling", true, fs::file_type::not_found}});
  }
  if (kavtest::MakeFifo(At("fifo"))) cases.push_back({"fifo", false, fs::file_type::fifo});
  for (const Case& c : cases) {
    // Starts as an error on purpose: PathStatus has to clear it, also for a missing path, which
    // counts as an answer and not as a failure.
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const fs::file_status status = PathStatus(At(c.name), c.follow, ec);
    EXPECT_EQ(status.type(), c.type) << c.name << " follow " << c.follow;
    EXPECT_FALSE(ec) << c.name;
  }
  std::error_code ec;
  // -1 stands for "no mode known": on systems without permission bits, for a missing path, and for
  // a default file_status.
  EXPECT_EQ(FileMode(PathStatus(At("file"), false, ec)), kavtest::PermissionBitsKept() ? 0640 : -1);
  EXPECT_EQ(FileMode(PathStatus(At("missing"), false, ec)), -1);
  EXPECT_EQ(FileMode(fs::file_status()), -1);
  // A name longer than the system takes is an error, not absence (where the
  // system tells it apart).
  if (kavtest::LongNamesSayTooLong()) {
    EXPECT_EQ(PathStatus(At(std::string(5000, 'n')), false, ec).type(), fs::file_type::none);
    EXPECT_EQ(ec, std::errc::filename_too_long);
  }
}

TEST_F(FilesTest, MakeFoldersReportsWhatItMade) {
  Put("file", "x");
  fs::create_directory(At("old"));
  struct Case {
    const char* name;
    bool ok;
    bool created;
  };
  // The order matters: "a/b/c" is made on its first turn and merely found on its last, so the same
  // call gives created true, then false. "d//e/" covers doubled and trailing separators, and
  // "file/sub" a file standing where a folder is needed.
  const Case cases[] = {
      {"old", true, false},       {"new", true, true},           {"a/b/c", true, true},
      {"d//e/", true, true},      {"old/inner", true, true},     {"file", false, false},
      {"file/sub", false, false}, {"a/b/c", true, false},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Preset to the opposite of the expected value, so the check passes only if MakeFolders writes
    // the flag, on failure too.
    bool created = !c.created;
    EXPECT_EQ(MakeFolders(At(c.name), ec, &created), c.ok) << c.name;
    EXPECT_EQ(created, c.created) << c.name;
    if (c.ok) {
      EXPECT_FALSE(ec) << c.name;
      EXPECT_TRUE(fs::is_directory(At(c.name))) << c.name;
    } else {
      // Comparing with an error_code, not an errc, demands the same number and the same category;
      // an equivalent error in another category would not match.
      EXPECT_EQ(ec, std::error_code(20, std::generic_category())) << c.name;
    }
  }
}

TEST_F(FilesTest, RemovePathRemovesOneItemNeverALinksTarget) {
  Put("file", "x");
  Put("full/inner", "x");
  fs::create_directory(At("empty"));
  struct Case {
    const char* name;
    bool ok;
  };
  // An absent path counts as success, since the wanted state is already there. A folder with
  // contents is refused, which keeps this call from acting as RemoveTree does.
  std::vector<Case> cases = {{"missing", true}, {"file", true}, {"empty", true}, {"full", false}};
  if (!NoLinks()) {
    kavtest::Symlink("full", At("link"));
    cases.push_back({"link", true});
  }
  for (const Case& c : cases) {
    std::error_code ec;
    EXPECT_EQ(RemovePath(At(c.name), ec), c.ok) << c.name;
    if (c.ok) {
      // symlink_status looks at the name itself. A plain exists() follows links and would report a
      // leftover dangling link as gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(At(c.name)))) << c.name;
    } else {
      EXPECT_EQ(ec, std::errc::directory_not_empty);
    }
  }
  // Covers two cases at once: neither the refused removal of "full" nor the removal of the link to
  // it touched the contents.
  EXPECT_EQ(Get(At("full/inner")), "x");
}

TEST_F(FilesTest, RemoveTreeTakesEverythingButWhatLinksPointTo) {
  if (NoLinks()) GTEST_SKIP() << kNoLinks;
  Put("outside/keep", "k");
  Put("tree/a/b/c/file", "x");
  Put("tree/readonly", "r");
  fs::permissions(At("tree/readonly"), fs::perms::owner_read);
  Put("tree/locked/inner", "x");
  kavtest::Symlink(At("outside"), At("tree/a/to_outside"));
  kavtest::Symlink(At("outside/keep"), At("tree/to_file"));
  // Comes after the file inside was made, because an ordinary user can add nothing to a folder
  // without rights. RemoveTree must regain access before it can list and empty this one.
  fs::permissions(At("tree/locked"), fs::perms::none);
  RemoveTree(At("tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("tree"))));
  EXPECT_EQ(Get(At("outside/keep")), "k");
  // A single file and a link given as the path itself.
  kavtest::Symlink(At("outside"), At("link"));
  RemoveTree(At("link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("link"))));
  EXPECT_EQ(Get(At("outside/keep")), "k");
  RemoveTree(At("outside/keep"));
  EXPECT_FALSE(fs::exists(At("outside/keep")));
  // Reports nothing to the caller; a missing path must simply pass without a throw.
  RemoveTree(At("missing"));
}

TEST_F(FilesTest, RenameReplacesAndSizeRefusesFolders) {
  Put("from", "new");
  Put("to", "old contents");
  std::error_code ec;
  EXPECT_TRUE(RenamePath(At("from"), At("to"), ec));
  EXPECT_EQ(Get(At("to")), "new");
  // The first rename used up "from", so the same call now fails for want of a source, and "to"
  // keeps its new contents.
  EXPECT_FALSE(RenamePath(At("from"), At("to"), ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  // Any value but 3 would do here; it shows that the size comes from the call and not from the
  // initial value.
  u64 size = 7;
  EXPECT_TRUE(FileSize(At("to"), size, ec));
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(FileSize(root_, size, ec));
  EXPECT_EQ(ec, std::error_code(21, std::generic_category()));
  EXPECT_FALSE(FileSize(At("missing"), size, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, TimesRoundTripInNanoseconds) {
  Put("file", "x");
  // Includes times before 1970 with a fraction of a second. A system time keeps its nanoseconds
  // from 0 to 999999999, so -1500000001 has to be stored as -2 s plus 499999999 ns; plain division
  // would give -1 s and a negative remainder.
  const i64 times[] = {1, 999999999, 1700000000123456789, -1, -1500000001, -86400000000000};
  for (i64 ns : times) {
    SetFileMTime(At("file"), ns);
    EXPECT_EQ(FileMTime(At("file")), kavtest::KeptFileTime(ns)) << ns;
  }
  SetFileMTime(At("file"), 0);  // unknown: left alone
  // The last time in the table is a whole number of seconds, -86400 s, so it is compared directly,
  // without KeptFileTime's adjustment.
  EXPECT_EQ(FileMTime(At("file")), times[std::size(times) - 1]);
  EXPECT_EQ(FileMTime(At("missing")), 0);
  if (NoLinks()) return;

  // Setting never goes through a link; reading follows it, as sizes do.
  kavtest::Symlink("file", At("link"));
  // Five seconds after the epoch, unlike the file's present time, so a write that slipped through
  // the link would show in the next checks.
  SetFileMTime(At("link"), 5000000000);
  EXPECT_EQ(MTimeNs(At("link")), 5000000000);
  EXPECT_EQ(FileMTime(At("file")), times[std::size(times) - 1]);
  EXPECT_EQ(FileMTime(At("link")), FileMTime(At("file")));
}

TEST_F(FilesTest, ModesApplyToFilesAndFoldersNeverThroughLinks) {
  if (!kavtest::PermissionBitsKept()) GTEST_SKIP() << "no permission bits on this system";
  Put("file", "x");
  fs::create_directory(At("folder"));
  kavtest::Symlink("file", At("link"));
  struct Case {
    const char* name;
    i32 mode;
  };
  // 04755 and 01777 carry bits above 0777, which must survive as well. Mode 0 is a real mode that
  // gets applied, unlike -1. Leaving "file" at 0 does not block the next change, since changing a
  // mode takes ownership, not access.
  const Case cases[] = {{"file", 0640}, {"file", 04755}, {"file", 0}, {"folder", 0700}, {"folder", 01777}};
  for (const Case& c : cases) {
    SetFileMode(At(c.name), c.mode);
    std::error_code ec;
    EXPECT_EQ(FileMode(PathStatus(At(c.name), false, ec)), c.mode) << c.name << " " << c.mode;
  }
  SetFileMode(At("file"), 0600);
  SetFileMode(At("link"), 0777);
  // With 0600 as the base, one read afterwards proves two rules: 0777 set on the link did not
  // reach the file, and -1 changes nothing.
  SetFileMode(At("file"), -1);
  std::error_code ec;
  EXPECT_EQ(FileMode(PathStatus(At("file"), true, ec)), 0600);
  SetFileMode(At("file"), 0444);
  // Adds write permission for the owner alone: 0444 | 0200 = 0644. Group and others stay
  // read-only.
  MakeWritable(At("file"));
  EXPECT_EQ(FileMode(PathStatus(At("file"), true, ec)), 0644);
}

TEST_F(FilesTest, LinksAreMadeAndReadBack) {
  if (!CanMakeLinks()) GTEST_SKIP() << "links are made on Linux and macOS only";
  // A link's target is plain text that need not exist, so relative, absolute, long and non-ASCII
  // targets must come back byte for byte, neither resolved nor normalised.
  const std::string targets[] = {"plain", "../up/x", "/abs/path", std::string(1000, 't'),
                                 "caf\xC3\xA9 \xE6\x97\xA5"};
  int i = 0;
  for (const std::string& target : targets) {
    const fs::path link = At("link" + std::to_string(i++));
    std::error_code ec;
    ASSERT_TRUE(MakeLink(link, target, ec)) << target;
    EXPECT_EQ(LinkTarget(link, ec).string(), target);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(MakeLink(link, "other", ec));  // never replaces
    EXPECT_EQ(ec, std::errc::file_exists);
  }
  Put("file", "x");
  std::error_code ec;
  EXPECT_TRUE(LinkTarget(At("file"), ec).empty());
  EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST_F(FilesTest, WholeFileReadsAndWrites) {
  const Bytes data = kavtest::SampleRandom(3 << 20, 7);
  ASSERT_TRUE(WriteWholeFile(At("file"), data.data(), data.size()));
  struct Case {
    u64 offset;
    u64 n;
    bool ok;
  };
  const u64 size = data.size();
  // The last case guards against overflow: 2^64 - 1 plus 1 wraps to 0, so a check written as
  // offset + n <= size would accept it. An empty read succeeds even beyond the end, at size + 1,
  // while one byte at size fails.
  const Case cases[] = {{0, size, true},       {0, 0, true},          {size, 0, true},
                        {12345, 100000, true}, {size - 1, 1, true},   {size - 1, 2, false},
                        {size + 1, 0, true},   {size, 1, false},      {~u64{0}, 1, false}};
  for (const Case& c : cases) {
    // Failing cases ask for at most 2 bytes, so 16 leaves room for whatever is read before the
    // failure.
    Bytes got(c.ok ? c.n : 16);
    EXPECT_EQ(ReadFileRange(At("file"), c.offset, got.data(), c.n), c.ok) << c.offset << "+" << c.n;
    // The test for n > 0 also keeps the iterator below valid: for the case at size + 1,
    // data.begin() + offset would lie past the end.
    if (c.ok && c.n > 0) {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(c.offset)));
    }
  }
  u8 byte = 0;
  EXPECT_FALSE(ReadFileRange(At("missing"), 0, &byte, 1));
  // Writing truncates a longer file; a missing folder fails.
  ASSERT_TRUE(WriteWholeFile(At("file"), "ab", 2));
  EXPECT_EQ(Get(At("file")), "ab");
  // A null pointer is allowed when the length is 0, and the call still empties the file.
  ASSERT_TRUE(WriteWholeFile(At("file"), nullptr, 0));
  EXPECT_EQ(Get(At("file")), "");
  EXPECT_FALSE(WriteWholeFile(At("no/file"), "ab", 2));
}

// Records a walk: every visited path relative to the root, with its type.
struct Walk {
  // A vector, not a map, so that visiting order and duplicates stay visible to the checks.
  std::vector<std::pair<std::string, fs::file_type>> seen;
  bool ok = false;
  fs::path failed;
};

// The visitor records an item before it decides, so stop_after counts the items seen: with 1, the
// first is kept, 1 < 1 is false, and the walk ends. The default is never reached.
Walk WalkAll(const fs::path& root, size_t stop_after = ~size_t{0}) {
  Walk walk;
  // A marker that WalkFolder must overwrite: it is expected to be empty after success and after a
  // stop by the visitor, and to name the folder after a failed listing.
  walk.failed = "untouched";
  walk.ok = WalkFolder(
      root,
      [&](const fs::path& path, fs::file_type type) {
        walk.seen.emplace_back(path.lexically_relative(root).string(), type);
        return walk.seen.size() < stop_after;
      },
      walk.failed);
  return walk;
}

TEST_F(FilesTest, WalkFolderReportsLinksAsLinksAndGoesDepthFirst) {
  if (NoLinks()) GTEST_SKIP() << kNoLinks;
  Put("tree/b", "");
  Put("tree/a/x", "");
  Put("tree/a/deep/y", "");
  Put("tree/e/f/g", "");
  Put("outside/secret", "");
  fs::create_directory(At("tree/empty"));
  kavtest::Symlink(At("outside"), At("tree/a/to_outside"));
  kavtest::Symlink("a", At("tree/c"));
  kavtest::Symlink("missing", At("tree/d"));
  const bool fifo = kavtest::MakeFifo(At("tree/e/pipe"));

  const Walk walk = WalkAll(At("tree"));
  ASSERT_TRUE(walk.ok);
  EXPECT_TRUE(walk.failed.empty());
  std::map<std::string, fs::file_type> expected = {
      {"b", fs::file_type::regular},          {"a", fs::file_type::directory},
      {"a/x", fs::file_type::regular},        {"a/deep", fs::file_type::directory},
      {"a/deep/y", fs::file_type::regular},   {"a/to_outside", fs::file_type::symlink},
      {"e", fs::file_type::directory},        {"e/f", fs::file_type::directory},
      {"e/f/g", fs::file_type::regular},      {"empty", fs::file_type::directory},
      {"c", fs::file_type::symlink},          {"d", fs::file_type::symlink},
  };
  if (fifo) expected["e/pipe"] = fs::file_type::fifo;
  // Building a map folds repeated paths into one, which is why the vector's size is compared
  // separately below.
  const std::map<std::string, fs::file_type> seen(walk.seen.begin(), walk.seen.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(walk.seen.size(), expected.size());  // nothing twice, nothing through a link

  // The order: a folder's items together, then its subfolders' in the order
  // they were found, depth first.
  std::map<std::string, std::vector<std::string>> listed;
  for (const auto& [name, type] : walk.seen) {
    const std::string parent = fs::path(name).parent_path().string();
    listed[parent].push_back(name);
  }
  std::vector<std::string> order;
  // The file system decides the order within a folder, so the expected order is rebuilt from what
  // was seen. If the root lists b, a, e, then a's items follow directly, then those of a/deep, and
  // only then e's. It is a std::function because the lambda calls itself.
  std::function<void(const std::string&)> visit = [&](const std::string& folder) {
    for (const std::string& name : listed[folder]) order.push_back(name);
    for (const std::string& name : listed[folder]) {
      if (expected.at(name) == fs::file_type::directory) visit(name);
    }
  };
  visit("");
  std::vector<std::string> seen_order;
  for (const auto& item : walk.seen) seen_order.push_back(item.first);
  EXPECT_EQ(seen_order, order);

  // The root itself may be a link to a folder.
  kavtest::Symlink(At("tree"), At("root_link"));
  EXPECT_EQ(WalkAll(At("root_link")).seen.size(), expected.size());
}

TEST_F(FilesTest, WalkFolderStopsForTheVisitorAndForUnlistableFolders) {
  Put("tree/a/x", "");
  Put("tree/b", "");
  Walk walk = WalkAll(At("tree"), 1);
  // Both kinds of early end return false; the empty failed path is what tells the visitor's stop
  // from a folder that could not be listed.
  EXPECT_FALSE(walk.ok);
  EXPECT_EQ(walk.seen.size(), 1u);
  EXPECT_TRUE(walk.failed.empty());

  walk = WalkAll(At("missing"));
  EXPECT_FALSE(walk.ok);
  EXPECT_EQ(walk.failed, At("missing"));
  // A regular file as the root fails like a missing one, naming the root itself.
  walk = WalkAll(At("tree/b"));
  EXPECT_FALSE(walk.ok);
  EXPECT_EQ(walk.failed, At("tree/b"));
}

TEST_F(FilesTest, WalkFolderNamesTheFolderItCannotList) {
  if (kavtest::ReadsPastPermissions() || !kavtest::PermissionBitsKept()) {
    GTEST_SKIP() << "an unreadable folder needs permission bits and a user without root's rights";
  }
  Put("tree/a/x", "");
  Put("tree/b", "");
  fs::permissions(At("tree/a"), fs::perms::none);
  const Walk walk = WalkAll(At("tree"));
  // Given back before the checks, so the temporary folder can be emptied whatever they find.
  fs::permissions(At("tree/a"), fs::perms::owner_all);
  EXPECT_FALSE(walk.ok);
  EXPECT_EQ(walk.failed, At("tree/a"));
}

TEST_F(FilesTest, FileStreamsReadWriteSeekAndTruncate) {
  File file;
  u8 buffer[8] = {};
  // A File that was never opened refuses reads and writes, yet Close succeeds, so closing needs no
  // check beforehand.
  EXPECT_FALSE(file.is_open());
  EXPECT_FALSE(file.Read(buffer, 1));
  EXPECT_FALSE(file.Write(buffer, 1));
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.Open(At("missing"), "rb"));

  ASSERT_TRUE(file.Open(At("f"), "w+b"));
  ASSERT_TRUE(file.Write("0123456789", 10));
  ASSERT_TRUE(file.Seek(3));
  ASSERT_TRUE(file.Read(buffer, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "3456");
  ASSERT_TRUE(file.Seek(8));
  EXPECT_FALSE(file.Read(buffer, 3));  // only two left
  ASSERT_TRUE(file.Seek(2));
  // From "0123456789" this makes "01ab456789"; cutting at 6 leaves "01ab45". SeekEnd must then go
  // to the new end, 6 and not 10, for the Z to give "01ab45Z".
  ASSERT_TRUE(file.Write("ab", 2));
  ASSERT_TRUE(file.Truncate(6));
  ASSERT_TRUE(file.SeekEnd());
  ASSERT_TRUE(file.Write("Z", 1));
  ASSERT_TRUE(file.Sync());
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(Get(At("f")), "01ab45Z");

  // "w+b" empties an existing file; "rb" cannot write.
  ASSERT_TRUE(file.Open(At("f"), "rb"));
  // A buffered stream may refuse the write at once or only when Close flushes it; either counts.
  // If Write already fails, Close is not called, so the Open that follows also has to cope with a
  // file still open.
  EXPECT_FALSE(file.Write("x", 1) && file.Close());
  ASSERT_TRUE(file.Open(At("f"), "w+b"));
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(Get(At("f")), "");
}

TEST_F(FilesTest, StagedCreateReservesLargeFilesOnly) {
  if (!kavtest::ReservationsShow(root_)) {
    GTEST_SKIP() << "the file system here reserves no space (wine does not implement "
                    "FileAllocationInfo)";
  }
  const bool in_memory = kavtest::InMemoryFolder(root_);  // would really hold the gigabyte
  struct Case {
    u64 size;
    u64 reserved;
  };
  // Reservation starts at 1 MiB: 0xFFFFF is one byte short and reserves nothing, 0x100000 is
  // reserved in full. A 4 GiB file gets just 1 GiB, so the reservation is capped.
  const Case cases[] = {{0, 0}, {0xFFFFF, 0}, {0x100000, 0x100000}, {u64{4} << 30, u64{1} << 30}};
  for (const Case& c : cases) {
    if (in_memory && c.reserved > 0x100000) continue;
    StagedFile staged;
    ASSERT_TRUE(staged.Create(At("staged"), c.size));
    EXPECT_TRUE(staged.is_open());
    EXPECT_EQ(fs::file_size(At("staged")), 0u) << c.size;  // the length is what gets written
    // Signed because a negative result means the count could not be had; it is checked before the
    // cast, which would turn it into a huge number.
    const std::int64_t allocated = kavtest::AllocatedBytes(At("staged"));
    ASSERT_GE(allocated, 0) << c.size;
    const u64 blocks = static_cast<u64>(allocated);
    if (c.reserved == 0) {
      EXPECT_EQ(blocks, 0u) << c.size;
    } else {
      EXPECT_GE(blocks, c.reserved) << c.size;
      // Leaves less than 1 MiB of slack for rounding to blocks. For the largest case this bound
      // also proves the cap, since 4 GiB would far exceed it.
      EXPECT_LT(blocks, c.reserved + 0x100000) << c.size;
    }
    EXPECT_TRUE(staged.Close());
    EXPECT_FALSE(staged.is_open());
  }
  StagedFile staged;
  EXPECT_FALSE(staged.Create(At("no/staged"), 1));
  EXPECT_FALSE(staged.Write("x", 1));
}

TEST_F(FilesTest, PlaceNeverReplacesAndCanBeRetried) {
  const bool zones = TakesZones();
  const Bytes data = kavtest::SampleRandom(100000, 3);
  Put("old", "existing");
  StagedFile staged;
  ASSERT_TRUE(staged.Create(At("staging"), data.size()));
  ASSERT_TRUE(staged.Write(data.data(), data.size()));
  std::error_code ec;
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  // Place returns 0 when the file has its final name, 1 when that name is taken, and 2 for other
  // failures. A caller can answer 1 by trying another name.
  EXPECT_EQ(staged.Place(At("staging"), At("old"), zone, 1234567890123456789, 0640, ec), 1);
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(Get(At("old")), "existing");
  // Read as the engine reads: on Windows a handle that may delete the file
  // (the staged one) keeps out every open that does not share deleting.
  u64 size = 0;
  EXPECT_TRUE(FileSize(At("staging"), size, ec));
  EXPECT_EQ(size, data.size());
  Bytes held(data.size());
  EXPECT_TRUE(ReadFileRange(At("staging"), 0, held.data(), held.size()));
  EXPECT_EQ(held, data);
  // After a refusal the staged file stays open with its data intact, which is what makes the
  // further attempts below possible without writing again.
  EXPECT_TRUE(staged.is_open());

  // The same obstacle as a link or a folder.
  if (!NoLinks()) {
    kavtest::Symlink("missing", At("link"));
    // The link dangles, so a check that follows links would call the name free; the name itself
    // must count as taken.
    EXPECT_EQ(staged.Place(At("staging"), At("link"), "", 0, -1, ec), 1);
  }
  fs::create_directory(At("folder"));
  EXPECT_EQ(staged.Place(At("staging"), At("folder"), "", 0, -1, ec), 1);
  EXPECT_EQ(staged.Place(At("staging"), At("no/such/folder"), "", 0, -1, ec), 2);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  // With the obstacle gone, the same call succeeds using the bytes written at the start. It also
  // ends the staging: the handle is closed and the staging name disappears.
  ASSERT_TRUE(fs::remove(At("old")));
  EXPECT_EQ(staged.Place(At("staging"), At("old"), zone, 1234567890123456789, 0640, ec), 0);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(staged.is_open());
  EXPECT_FALSE(fs::exists(At("staging")));
  EXPECT_EQ(kavtest::ReadFileBytes(At("old").string()), data);
  EXPECT_EQ(FileMTime(At("old")), kavtest::KeptFileTime(1234567890123456789));
  std::error_code status_ec;
  EXPECT_EQ(FileMode(PathStatus(At("old"), false, status_ec)),
            kavtest::PermissionBitsKept() ? 0640 : -1);
  if (zones) {
    EXPECT_EQ(ZoneOf(At("old")), zone);
  }

  // Without a held descriptor the staging file is opened by its name.
  ASSERT_TRUE(staged.Create(At("staging2"), 0));
  ASSERT_TRUE(staged.Write("s", 1));
  ASSERT_TRUE(staged.Close());
  EXPECT_EQ(staged.Place(At("staging2"), At("new"), "", 0, -1, ec), 0);
  EXPECT_EQ(Get(At("new")), "s");
  // The staging file was moved to "new" by the call before, so there is nothing left to open under
  // its old name.
  EXPECT_EQ(staged.Place(At("staging2"), At("new2"), "", 0, -1, ec), 2);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FilesTest, MakeCreatesWholeFilesOnlyUnderNewNames) {
  const bool zones = TakesZones();
  // TakesZones() left this file behind, and the comparison of Names() at the end would count it as
  // a stray.
  fs::remove(At("probe"));
  const Bytes data = kavtest::SampleText();
  const std::string zone = "ZoneId=3";
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string content;
  };
  // No pieces at all still makes an empty file, and a null piece of length 0 between two others
  // adds nothing: "ab" + "" + "cde" gives "abcde".
  const Case cases[] = {
      {"empty", {}, ""},
      {"one", {{reinterpret_cast<const u8*>("hello"), 5}}, "hello"},
      {"three",
       {{reinterpret_cast<const u8*>("ab"), 2}, {nullptr, 0}, {reinterpret_cast<const u8*>("cde"), 3}},
       "abcde"},
      {"text", {{data.data(), data.size()}}, std::string(data.begin(), data.end())},
  };
  // Shared by the calls to Make and read by them as well: true lets them try, while false makes
  // them return 2 without touching the disk. A taken name or a missing folder must leave it true.
  std::atomic<bool> supported{true};
  StagedFile staged;
  for (const Case& c : cases) {
    // One StagedFile serves the whole loop, so each Make must leave it closed and reusable. The
    // mode 0604 differs from what a usual umask yields, which shows that it was really applied.
    EXPECT_EQ(staged.Make(At(c.name), c.pieces, zone, -2000000001, 0604, supported), 0) << c.name;
    EXPECT_FALSE(staged.is_open());
    EXPECT_EQ(Get(At(c.name)), c.content) << c.name;
    EXPECT_EQ(FileMTime(At(c.name)), kavtest::KeptFileTime(-2000000001)) << c.name;
    std::error_code ec;
    EXPECT_EQ(FileMode(PathStatus(At(c.name), false, ec)),
              kavtest::PermissionBitsKept() ? 0604 : -1)
        << c.name;
    if (zones) {
      EXPECT_EQ(ZoneOf(At(c.name)), zone) << c.name;
    }
    // A second time the name exists and stays as it is.
    const Piece other{reinterpret_cast<const u8*>("x"), 1};
    EXPECT_EQ(staged.Make(At(c.name), {&other, 1}, "", 0, -1, supported), 1) << c.name;
    EXPECT_EQ(Get(At(c.name)), c.content) << c.name;
  }
  EXPECT_TRUE(supported);
  std::set<std::string> names = {"empty", "one", "three", "text"};
  if (!NoLinks()) {
    kavtest::Symlink("missing", At("link"));
    EXPECT_EQ(staged.Make(At("link"), {}, "", 0, -1, supported), 1);
    EXPECT_EQ(fs::read_symlink(At("link")), "missing");
    names.insert("link");
  }
  EXPECT_EQ(staged.Make(At("no/folder"), {}, "", 0, -1, supported), 2);
  EXPECT_TRUE(supported);  // a missing folder is no reason to stop making files directly
  // Equality of the whole set shows that no temporary name was left beside the finished files and
  // that the missing folder "no" was not created.
  EXPECT_EQ(Names(), names);

  // Once unsupported, nothing is tried.
  supported = false;
  EXPECT_EQ(staged.Make(At("later"), {}, "", 0, -1, supported), 2);
  EXPECT_FALSE(fs::exists(At("later")));
  EXPECT_FALSE(supported);
}

// Failed writes (the file-size limit stands in for a full disk) leave
// nothing under the final name and nothing unnamed behind.
TEST_F(FilesTest, FailedWritesLeaveNoPartialFile) {
  const Bytes data = kavtest::SampleRandom(64 << 10, 1);
  const Piece piece{data.data(), data.size()};
  std::atomic<bool> supported{true};
  StagedFile staged;
  // The three results start as the opposite of what is expected, so a call that did not run cannot
  // pass. They are checked after the block, which keeps the test's own reporting out from under
  // the limit.
  int made = 0;
  bool created = false;
  bool wrote = true;
  {
    const kavtest::FileSizeLimit limit(4096);
    if (!limit.active()) GTEST_SKIP() << "no file-size limit on this system";
    made = staged.Make(At("made"), {&piece, 1}, "", 0, -1, supported);
    // Succeeds under the limit because creating writes no data, and 64 KiB is below the size from
    // which space is reserved. The write then fails on passing 4096 bytes.
    created = staged.Create(At("staging"), data.size());
    wrote = staged.Write(data.data(), data.size());
  }
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(supported);
  EXPECT_TRUE(created);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(Names(), std::set<std::string>{"staging"});  // the caller removes its staging file
}

// Makes a locked work folder (args[0]), writes a file in it and is killed.
[[maybe_unused]] const bool kLockAndDie = kavtest::RegisterChildAction("lock-and-die", [](const auto& args) {
  const fs::path folder = PathFromUtf8(args.at(0));
  // Has to stay in scope until the kill: the lock lasts as long as the handle, and the test is
  // about a lock that ends with its process and not by an orderly close.
  const FileHandle locked = MakeLockedFolder(FileHandle::Here(), folder.string());
  std::ofstream(folder / "staged") << "data";
  // Without the lock the child returns 1 instead, and the parent's check for a killed child fails
  // rather than passing for the wrong reason.
  if (locked.valid()) kavtest::KillSelf();
  return 1;
});

// A work folder is locked while its maker lives: another run cannot clear it
// then, but can once the maker is gone, even killed with SIGKILL; and only
// when what it holds is the program's own.
TEST_F(FilesTest, WorkFoldersAreClearedOnlyOnceTheirMakerIsGone) {
  // The callback gets the opened folder and says whether its contents may be deleted. This one
  // agrees to everything, so a refusal can only come from the lock or the kind of item.
  const auto anything = [](const FileHandle&) { return true; };
  const FileHandle here = FileHandle::Here();
  FileHandle held = MakeLockedFolder(here, At("held").string());
  ASSERT_TRUE(held.valid());
  Put("held/staged", "data");
  EXPECT_FALSE(RemoveStaleFolder(here, At("held").string(), anything));
  EXPECT_FALSE(MakeLockedFolder(here, At("held").string()).valid());
  // Has to follow the failed call directly, as a later system call could overwrite errno.
  EXPECT_EQ(errno, EEXIST);

  const kavtest::ChildEnd child = kavtest::RunChildAction("lock-and-die", {Utf8Name(At("killed"))});
  ASSERT_TRUE(child.ran);
  ASSERT_TRUE(child.killed);
  ASSERT_TRUE(fs::exists(At("killed/staged")));
  // The maker is dead and the lock free, so the callback's refusal alone keeps the folder. The
  // next attempt differs only in the callback and succeeds.
  EXPECT_FALSE(
      RemoveStaleFolder(here, At("killed").string(), [](const FileHandle&) { return false; }));
  EXPECT_TRUE(fs::exists(At("killed/staged")));
  EXPECT_TRUE(RemoveStaleFolder(here, At("killed").string(), anything));
  EXPECT_FALSE(fs::exists(At("killed")));

  // A link to a folder is never taken for one.
  if (!NoLinks()) {
    kavtest::Symlink(At("held"), At("link"));
    EXPECT_FALSE(RemoveStaleFolder(here, At("link").string(), anything));
    EXPECT_TRUE(fs::exists(At("held/staged")));
  }

  // fs::remove takes only an empty folder, so the contents go first, through the handle that is
  // still held, and the handle is closed before the folder itself is removed.
  RemoveContents(held);
  held.Close();
  ASSERT_TRUE(fs::remove(At("held")));
}

}  // namespace
}  // namespace mkav
