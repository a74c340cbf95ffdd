#include "core/files/input_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/container/archive_format.h"
#include "core/container/tiers.h"
#include "core/files/disk_reader.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"
#include "tests/support/host.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it.
class InputCollectionTest : public ::testing::Test {
 protected:
  // The absolute UTF-8 path of `name` inside the test folder, as a user
  // gives it.
  std::string At(const std::string& name) const { return Utf8Name(PathAt(name)); }
  // The same path for the file system's calls.
  fs::path PathAt(const std::string& name) const { return root_ / PathFromUtf8(name); }
  // The path collected for `name`: whole, in the form the file system's
  // calls take.
  fs::path CollectedAt(const std::string& name) const { return ExtendedPath(PathAt(name)); }
  void Put(const std::string& name, const std::string& text) const {
    fs::create_directories(PathAt(name).parent_path());
    std::ofstream(PathAt(name), std::ios::binary) << text;
  }
  void Folder(const std::string& name) const { fs::create_directories(PathAt(name)); }

  static std::vector<std::string> Names(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(e.name);
    return names;
  }

  kavtest::TempFolder temp_{"collect"};
  const fs::path root_ = temp_.path();
};

struct Result {
  bool ok = false;
  std::vector<Entry> entries;
  PathList paths;
  std::string error;
};

Result Collect(const std::vector<std::string>& inputs, const std::atomic<bool>* cancel = nullptr) {
  Result r;
  r.ok = CollectInputs(inputs, &r.entries, &r.paths, &r.error, cancel);
  return r;
}

void SetTime(const fs::path& path, i64 ns) {
  SetFileMTime(path, ns);
  ASSERT_EQ(FactsOf(path, false).mtime, kavtest::KeptFileTime(ns)) << path;
}

// The permission bits collected for an item given `mode`: none where the
// system keeps none.
i32 Collected(i32 mode) { return kavtest::PermissionBitsKept() ? mode : -1; }

TEST_F(InputCollectionTest, SingleFileGivesOneEntryWithItsFacts) {
  Put("in/notes.txt", "hello");
  fs::permissions(PathAt("in/notes.txt"), fs::perms(0640));
  SetTime(PathAt("in/notes.txt"), 1700000000123456789);
  const Result r = Collect({At("in/notes.txt")});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.entries.size(), 1u);
  const Entry& e = r.entries[0];
  EXPECT_EQ(e.name, "notes.txt");
  EXPECT_FALSE(e.is_dir);
  EXPECT_EQ(e.size, 5u);
  EXPECT_EQ(e.mtime, kavtest::KeptFileTime(1700000000123456789));
  EXPECT_EQ(e.permissions, Collected(0640));
  EXPECT_TRUE(e.link.empty());
  EXPECT_EQ(e.file_class, kClassBinary);
  EXPECT_EQ(e.duplicate_of, kNotDuplicate);
  EXPECT_FALSE(e.part);
  EXPECT_FALSE(e.rebuilt);
  EXPECT_EQ(e.class_source, kClassByScan);
  ASSERT_EQ(r.paths.size(), 1u);
  EXPECT_EQ(r.paths[0], CollectedAt("in/notes.txt"));
}

TEST_F(InputCollectionTest, FolderIsSortedByteWiseWithParallelPaths) {
  Put("photos/b.jpg", "bb");
  Put("photos/a.jpg", "a");
  Put("photos/x/y.jpg", "yyy");
  Put("photos/z.txt", "");
  Put("photos/\xC3\xA9t\xC3\xA9.txt", "summer");  // é sorts after every ASCII name
  Put("photos/\xE6\x97\xA5\xE6\x9C\xAC/\xE5\x86\x99.png", "kanji");
  Folder("photos/empty");
  Put("photos-2/c.jpg", "c");
  fs::permissions(PathAt("photos/x"), fs::perms(0750));
  SetTime(PathAt("photos/x"), 1600000000000000000);

  const Result r = Collect({At("photos"), At("photos-2")});
  ASSERT_TRUE(r.ok) << r.error;
  const std::vector<std::string> expected = {
      "photos",           // '-' (0x2D) before '/' (0x2F)
      "photos-2",
      "photos-2/c.jpg",
      "photos/a.jpg",
      "photos/b.jpg",
      "photos/empty",
      "photos/x",
      "photos/x/y.jpg",
      "photos/z.txt",
      "photos/\xC3\xA9t\xC3\xA9.txt",
      "photos/\xE6\x97\xA5\xE6\x9C\xAC",
      "photos/\xE6\x97\xA5\xE6\x9C\xAC/\xE5\x86\x99.png",
  };
  EXPECT_EQ(Names(r.entries), expected);
  ASSERT_EQ(r.paths.size(), r.entries.size());
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    const Entry& e = r.entries[i];
    // The path of every entry is the file its name stands for.
    EXPECT_EQ(r.paths[i], CollectedAt(e.name)) << e.name;
    const bool folder = fs::is_directory(r.paths[i]);
    EXPECT_EQ(e.is_dir, folder) << e.name;
    EXPECT_EQ(e.size, folder ? 0 : fs::file_size(r.paths[i])) << e.name;
    EXPECT_NE(e.mtime, 0) << e.name;
    EXPECT_EQ(e.permissions >= 0, kavtest::PermissionBitsKept()) << e.name;
  }
  EXPECT_EQ(r.entries[6].mtime, 1600000000000000000);
  EXPECT_EQ(r.entries[6].permissions, Collected(0750));
}

// Under a memory limit a collection counts what it holds as it walks: a
// limit that holds it collects as no limit does; one that does not stops
// holding where it is passed and counts every file on, one input and
// several alike, and fails with the lists as they were.
TEST_F(InputCollectionTest, UnderALimitWhatIsHeldIsCountedAndStopsAtIt) {
  for (int i = 0; i < 300; ++i) Put("a/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
  Put("b/g", "y");
  for (const std::vector<std::string>& inputs :
       {std::vector<std::string>{At("a")}, std::vector<std::string>{At("a"), At("b")}}) {
    SCOPED_TRACE(inputs.size());
    const Result free = Collect(inputs);
    ASSERT_TRUE(free.ok) << free.error;
    CollectionMemory wide;
    wide.limit = u64{1} << 30;
    std::vector<Entry> entries;
    PathList paths;
    std::string error;
    ASSERT_TRUE(CollectInputs(inputs, &entries, &paths, &error, nullptr, nullptr, &wide));
    EXPECT_EQ(Names(entries), Names(free.entries));
    EXPECT_FALSE(wide.over);
    EXPECT_EQ(wide.files, free.entries.size());
    EXPECT_GE(wide.files_held, FilesHeld(free.entries));
    EXPECT_EQ(wide.tables, PlainTablesHeld(free.entries) - PlainTablesHeld({}));
    EXPECT_GT(wide.held, FilesHeld(free.entries)) << "the paths are held beside the entries";

    CollectionMemory tight;
    tight.limit = wide.held / 3;
    std::vector<Entry> kept = {Entry{}};
    ASSERT_FALSE(CollectInputs(inputs, &kept, &paths, &error, nullptr, nullptr, &tight));
    EXPECT_TRUE(tight.over);
    EXPECT_EQ(error, "");
    EXPECT_EQ(kept.size(), 1u) << "the lists are left as they were";
    EXPECT_EQ(tight.files, wide.files);
    EXPECT_EQ(tight.held, wide.held);
  }
}

TEST_F(InputCollectionTest, EmptyFolderIsOneEntry) {
  Folder("nothing");
  const Result r = Collect({At("nothing")});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].name, "nothing");
  EXPECT_TRUE(r.entries[0].is_dir);
  EXPECT_EQ(r.entries[0].size, 0u);
}

TEST_F(InputCollectionTest, InputFormsNameTheFolderItself) {
  Put("top/photos/sub/a.jpg", "a");
  struct Case {
    std::string input;
    std::string own;  // the first entry's name
  };
  const Case cases[] = {
      {At("top/photos"), "photos"},
      {At("top/photos") + "/", "photos"},
      {At("top/photos") + "//", "photos"},
      {At("top/photos") + "/.", "photos"},
      {At("top/photos/sub") + "/..", "photos"},
      {At("top/photos/sub/a.jpg"), "a.jpg"},
  };
  for (const Case& c : cases) {
    const Result r = Collect({c.input});
    ASSERT_TRUE(r.ok) << c.input << ": " << r.error;
    EXPECT_EQ(r.entries.front().name, c.own) << c.input;
    for (const Entry& e : r.entries) {
      EXPECT_EQ(e.name.rfind(c.own, 0), 0u) << c.input << " gave " << e.name;
    }
    // What is read is what the names say.
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      if (!r.entries[i].is_dir) {
        EXPECT_EQ(fs::file_size(r.paths[i]), r.entries[i].size);
      }
    }
  }
}

TEST_F(InputCollectionTest, RefusedInputsKeepTheOutputs) {
  Put("a/Photos/x.jpg", "x");
  Put("b/photos/y.jpg", "y");
  Put("file.txt", "f");
  struct Case {
    std::vector<std::string> inputs;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"/"}, "cannot archive / (give a file or a folder)"},
      {{"//"}, kavtest::DoubleSlashIsTheRoot() ? "cannot archive // (give a file or a folder)"
                                               : "cannot find //"},
      {{""}, "cannot archive  (give a file or a folder)"},
      {{At("missing")}, "cannot find " + At("missing")},
      {{At("file.txt/inner")}, "cannot find " + At("file.txt/inner")},
      {{At("file.txt"), At("missing")}, "cannot find " + At("missing")},
      {{At("a/Photos"), At("b/photos")},
       "two inputs would have the same name in the archive: " + At("a/Photos") + " and " +
           At("b/photos")},
      {{At("file.txt"), At("a/Photos"), At("file.txt")},
       "two inputs would have the same name in the archive: " + At("file.txt") + " and " +
           At("file.txt")},
  };
  if (kavtest::MakeFifo(PathAt("pipe"))) {
    cases.push_back({{At("pipe")}, At("pipe") + " is neither a file nor a folder"});
  }
  for (const Case& c : cases) {
    std::vector<Entry> entries(1);
    entries[0].name = "kept";
    PathList paths = {"kept"};
    std::string error;
    EXPECT_FALSE(CollectInputs(c.inputs, &entries, &paths, &error, nullptr)) << c.message;
    EXPECT_EQ(error, c.message);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "kept");
    EXPECT_EQ(paths, PathList{"kept"});
  }
}

TEST_F(InputCollectionTest, NamesThatDifferInMoreThanCaseAreAccepted) {
  Put("a/photos/x.jpg", "x");
  Put("a/photos.txt", "t");
  Put("b/Photos2/z", "z");
  const Result r = Collect({At("a/photos"), At("a/photos.txt"), At("b/Photos2")});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Names(r.entries), (std::vector<std::string>{"Photos2", "Photos2/z", "photos",
                                                         "photos.txt", "photos/x.jpg"}));
}

TEST_F(InputCollectionTest, LinksAreCollectedAsLinksAndNeverFollowed) {
  Put("tree/target.txt", "0123456789");
  Put("tree/sub/inner.txt", "inner");
  Put("outside/secret.txt", "secret");
  if (!kavtest::SymlinksMade(root_)) GTEST_SKIP() << "no symbolic links can be made here";
  kavtest::Symlink("target.txt", PathAt("tree/to-file"));
  kavtest::Symlink("sub", PathAt("tree/to-folder"));
  kavtest::Symlink(At("outside"), PathAt("tree/to-outside"));
  kavtest::Symlink("nowhere", PathAt("tree/dangling"));
  kavtest::MakeFifo(PathAt("tree/pipe"));  // an archive cannot hold it

  const Result r = Collect({At("tree")});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Names(r.entries),
            (std::vector<std::string>{"tree", "tree/dangling", "tree/sub", "tree/sub/inner.txt",
                                      "tree/target.txt", "tree/to-file", "tree/to-folder",
                                      "tree/to-outside"}));
  struct Link {
    std::size_t index;
    std::string target;
  };
  const Link links[] = {{1, "nowhere"}, {5, "target.txt"}, {6, "sub"}, {7, At("outside")}};
  for (const Link& l : links) {
    const Entry& e = r.entries[l.index];
    EXPECT_EQ(e.link, l.target) << e.name;
    EXPECT_FALSE(e.is_dir) << e.name;
    EXPECT_EQ(e.size, 0u) << e.name;
    EXPECT_EQ(e.mtime, 0) << e.name;
    EXPECT_EQ(e.permissions, -1) << e.name;
    EXPECT_EQ(r.paths[l.index], CollectedAt(e.name)) << e.name;
  }
  EXPECT_TRUE(r.entries[4].link.empty());
}

TEST_F(InputCollectionTest, AnInputThatIsALinkIsFollowed) {
  Put("real/a.txt", "abc");
  Put("real.txt", "file behind a link");
  if (!kavtest::SymlinksMade(root_)) GTEST_SKIP() << "no symbolic links can be made here";
  kavtest::Symlink(At("real"), PathAt("folder-link"));
  kavtest::Symlink(At("real.txt"), PathAt("file-link"));
  const Result r = Collect({At("folder-link"), At("file-link")});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(Names(r.entries),
            (std::vector<std::string>{"file-link", "folder-link", "folder-link/a.txt"}));
  EXPECT_EQ(r.entries[0].size, 18u);
  EXPECT_TRUE(r.entries[0].link.empty());
  EXPECT_TRUE(r.entries[1].is_dir);
  EXPECT_EQ(r.entries[2].size, 3u);
  EXPECT_EQ(r.paths[2], CollectedAt("folder-link/a.txt"));
}

TEST_F(InputCollectionTest, UnreadableItemsAreNamed) {
  if (!kavtest::PermissionBitsKept()) GTEST_SKIP() << "no permission bits on this system";
  Put("tree/closed/x", "x");
  Put("tree/blind/y", "y");
  fs::permissions(PathAt("tree/closed"), fs::perms::none);  // cannot be listed
  const std::string closed = kavtest::WithoutRoot([&] { return Collect({At("tree")}).error; });
  EXPECT_EQ(closed, "cannot list " + At("tree/closed") + ": Permission denied");

  fs::permissions(PathAt("tree/closed"), fs::perms(0755));
  fs::permissions(PathAt("tree/blind"), fs::perms(0444));  // listed, but nothing in it reachable
  const std::string blind = kavtest::WithoutRoot([&] { return Collect({At("tree")}).error; });
  EXPECT_EQ(blind, "cannot read " + At("tree/blind/y") + ": Permission denied");

  Folder("links/blind");
  kavtest::Symlink("anywhere", PathAt("links/blind/link"));
  fs::permissions(PathAt("links/blind"), fs::perms(0444));  // the link is listed, not readable
  const std::string link = kavtest::WithoutRoot([&] { return Collect({At("links")}).error; });
  EXPECT_EQ(link, "cannot read the link " + At("links/blind/link"));
}

// A chain of folders below `top` whose bottom lies more than `length` bytes
// deep, with the file "bottom" there. No path to the bottom is short enough
// for the system to take whole, so the chain is made from open folders, and
// removed the same way.
class DeepTree {
 public:
  DeepTree(const fs::path& top, std::size_t length) : top_(ExtendedPath(top)) {
    std::string below;
    for (std::size_t deep = Utf8Name(top).size(); deep <= length; deep += kStep.size() + 1) {
      below += (below.empty() ? "" : "/") + kStep;
      ++steps_;
    }
    int error = 0;
    const FileHandle root = OpenFolder(top_, true, nullptr);
    const FileHandle bottom = OpenFolders(root, below, true, nullptr, &error);
    const FileHandle file = CreateFileAt(bottom, "bottom", 0, false);
    made_ = file.valid() && WriteAll(file, "deep", 4);
  }
  ~DeepTree() { RemoveTree(top_); }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  bool made() const { return made_; }
  std::size_t steps() const { return steps_; }
  const std::string kStep = std::string(200, 'd');

 private:
  fs::path top_;
  std::size_t steps_ = 0;
  bool made_ = false;
};

// A tree deeper than the system takes a path whole (PATH_MAX, 4096 bytes,
// on Linux; MAX_PATH, 260 characters, on Windows, whose extended paths
// reach further) is walked: everything in it is collected, and read. (Wine
// keeps Windows paths within Linux's PATH_MAX.)
TEST_F(InputCollectionTest, PathsLongerThanTheSystemTakesWholeAreCollected) {
  const std::size_t length = kavtest::NamesAreBytes() ? 6000 : 2000;
  const DeepTree deep(PathAt("deep"), length);
  ASSERT_TRUE(deep.made());
  const Result r = Collect({At("deep")});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.entries.size(), deep.steps() + 2);  // deep, its folders, the file
  std::string name = "deep";
  for (std::size_t i = 0; i <= deep.steps(); ++i) {
    EXPECT_EQ(r.entries[i].name, name);
    EXPECT_TRUE(r.entries[i].is_dir) << i;
    name += "/" + deep.kStep;
  }
  const Entry& bottom = r.entries.back();
  EXPECT_EQ(bottom.name, name.substr(0, name.size() - deep.kStep.size()) + "bottom");
  EXPECT_EQ(bottom.size, 4u);
  EXPECT_GT(r.paths.back().native().size(), length);

  DiskReader reader(r.paths, r.entries);
  u8 bytes[4] = {};
  ASSERT_TRUE(reader.ReadAt(r.entries.size() - 1, 0, bytes, 4));
  EXPECT_EQ(std::string(bytes, bytes + 4), "deep");
}

// The words of an input may not name it ("." or ".."): what is named after
// the input takes the name of the folder it resolves to; a root has none.
TEST_F(InputCollectionTest, NamedPathIsTheFolderADotResolvesTo) {
  Folder("proj/sub");
  const std::string proj = ShownName(fs::canonical(PathAt("proj")));
  struct Case {
    std::string input, named;
  };
  const std::vector<Case> cases = {
      {At("proj"), At("proj")},
      {At("proj/sub/../sub"), At("proj/sub/../sub")},  // its last component is its name
      {At("missing.txt"), At("missing.txt")},
      {At("proj/."), proj},
      {At("proj/sub/.."), proj},
      {At("proj/sub/./.."), proj},
      {"/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NamedPath(c.input), c.named) << c.input;
}

// Pipes, sockets and devices inside a folder are left out, since an archive
// cannot hold them, and counted, so that the caller can say so.
TEST_F(InputCollectionTest, SpecialFilesAreLeftOutAndCounted) {
  Put("tree/a.txt", "a");
  if (!kavtest::MakeFifo(PathAt("tree/pipe"))) GTEST_SKIP() << "no FIFOs here";
  Folder("tree/sub");
  ASSERT_TRUE(kavtest::MakeFifo(PathAt("tree/sub/pipe2")));
  std::vector<Entry> entries;
  PathList paths;
  std::string error;
  CollectionNotes notes;
  ASSERT_TRUE(CollectInputs({At("tree")}, &entries, &paths, &error, nullptr, &notes)) << error;
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"tree", "tree/a.txt", "tree/sub"}));
  EXPECT_EQ(notes.special_files, 2u);
  EXPECT_TRUE(notes.skipped.empty());
  EXPECT_TRUE(notes.clamped_times.empty());

  // Summed over several inputs.
  Folder("other");
  ASSERT_TRUE(kavtest::MakeFifo(PathAt("other/pipe")));
  ASSERT_TRUE(CollectInputs({At("tree"), At("other")}, &entries, &paths, &error, nullptr, &notes))
      << error;
  EXPECT_EQ(notes.special_files, 3u);
}

// A name an archive cannot store costs that item (a folder with all it
// holds), not the archive: the rest is collected and the item told of.
TEST_F(InputCollectionTest, NamesThatAreNoTextAreLeftOutWithWhatTheyHold) {
  Put("tree/ok.txt", "ok");
  if (!kavtest::MakeNamesThatAreNoText(PathAt("tree"))) {
    GTEST_SKIP() << "every name here is stored as it is";
  }
  std::vector<Entry> entries;
  PathList paths;
  std::string error;
  CollectionNotes notes;
  ASSERT_TRUE(CollectInputs({At("tree")}, &entries, &paths, &error, nullptr, &notes)) << error;
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"tree", "tree/ok.txt"}));
  const std::string skipped = "an item of " + At("tree") + ": an archive cannot store its name";
  EXPECT_EQ(notes.skipped, (std::vector<std::string>{skipped, skipped}));
}

// Times that 64 bits of nanoseconds miss are clamped to the nearest they
// hold, and every entry so changed is named.
TEST_F(InputCollectionTest, TimesBeyondWhatAnArchiveHoldsAreClampedAndNamed) {
  struct Case {
    const char* name;
    i64 seconds;
    i64 kept;
    bool clamped;
  };
  const Case cases[] = {
      {"t/late", 10413792000, kLatestTime, true},      // 2300-01-01
      {"t/early", -10098172800, kEarliestTime, true},  // 1650-01-01
      {"t/now", 1700000000, i64{1700000000} * 1000000000, false},
  };
  std::vector<std::string> clamped;
  for (const Case& c : cases) {
    Put(c.name, "x");
    if (!kavtest::SetFileTimeInSeconds(PathAt(c.name), c.seconds)) continue;  // not kept here
    if (c.clamped) clamped.push_back(c.name);
  }
  if (clamped.empty()) GTEST_SKIP() << "this file system keeps no time beyond 1677..2262";
  std::sort(clamped.begin(), clamped.end());
  std::vector<Entry> entries;
  PathList paths;
  std::string error;
  CollectionNotes notes;
  ASSERT_TRUE(CollectInputs({At("t")}, &entries, &paths, &error, nullptr, &notes)) << error;
  EXPECT_EQ(notes.clamped_times, clamped);
  for (const Case& c : cases) {
    const auto e = std::find_if(entries.begin(), entries.end(),
                                [&](const Entry& x) { return x.name == c.name; });
    ASSERT_NE(e, entries.end()) << c.name;
    if (!c.clamped || std::find(clamped.begin(), clamped.end(), c.name) != clamped.end()) {
      EXPECT_EQ(e->mtime, c.kept) << c.name;
    }
  }
}

TEST_F(InputCollectionTest, CancelledWalkKeepsTheOutputs) {
  Put("big/a/1", "1");
  Put("big/b/2", "2");
  const std::atomic<bool> cancel{true};
  std::vector<Entry> entries(2);
  PathList paths = {"a", "b"};
  std::string error;
  EXPECT_FALSE(CollectInputs({At("big")}, &entries, &paths, &error, &cancel));
  EXPECT_EQ(error, "cancelled");
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(paths.size(), 2u);
}

TEST_F(InputCollectionTest, NoInputsGiveEmptyLists) {
  std::vector<Entry> entries(3);
  PathList paths = {"a", "b", "c"};
  std::string error;
  EXPECT_TRUE(CollectInputs({}, &entries, &paths, &error, nullptr));
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(paths.empty());
}

}  // namespace
}  // namespace mkav
