/*
 * Checks the path and name helpers against tables of inputs and expected results: conversion
 * between UTF-8 and file-system paths, case folding, the archive extension test and the default
 * archive name. The folding probe and the fixture's cases work in a temporary folder, because the
 * answer there depends on what the disk holds. The remaining default-name tests pass fixed strings
 * whose separators and drive letters are judged as text.
 */
#include "core/files/fsutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

TEST(PathConversion, KeepsBytesAndGivesGenericForm) {
  if (!kavtest::NamesAreBytes()) {
    GTEST_SKIP() << "Windows paths are UTF-16 text made whole in the \\\\?\\ form "
                    "(PathConversionWin32 and Utf16Text check them)";
  }
  struct Case {
    std::string name;
    std::string utf8;
  };
  const Case cases[] = {
      {"dir/file", "dir/file"},
      {"/", "/"},
      {"/abs/x", "/abs/x"},
      {"r\xC3\xA9sum\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "r\xC3\xA9sum\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC"},
      {"a\\b", "a\\b"},  // '\' is an ordinary byte in a Linux path
      {"bad\xFF", "bad\xFF"},
  };
  for (const Case& c : cases) {
    const fs::path path = PathFromUtf8(c.name);
    EXPECT_EQ(path.string(), c.name);
    // In every row the expected UTF-8 equals the input, the stray 0xFF included: where names are
    // bytes, the round trip must neither replace nor refuse malformed text.
    EXPECT_EQ(Utf8Name(path), c.utf8) << c.name;
    // The extended form changes nothing on such a system; even the relative "dir/file" is not made
    // absolute.
    EXPECT_EQ(ExtendedPath(path), path) << c.name;
  }
  // An empty path stays empty instead of turning into the current folder.
  EXPECT_EQ(ExtendedPath(fs::path()), fs::path());
}

TEST(FoldedName, UpperCaseKeepingEveryLength) {
  struct Case {
    std::string name;
    std::string folded;
  };
  const Case cases[] = {
      {"", ""},
      {"readme.txt", "README.TXT"},
      {"Dir/Sub/file", "DIR/SUB/FILE"},
      {"a\\b", "A/B"},
      {"caf\xC3\xA9", "CAF\xC3\x89"},                           // é -> É
      {"\xCE\xB1\xCE\xB2", "\xCE\x91\xCE\x92"},                 // αβ -> ΑΒ
      {"\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90"},                 // да -> ДА
      {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},                 // ß has no one-letter upper case
      {"\xC4\xB1x", "\xC4\xB1X"},                               // ı -> I would shorten
      {"\xC5\xBF", "\xC5\xBF"},                                 // ſ -> S would shorten
      {"\xC9\x90", "\xC9\x90"},                                 // ɐ -> Ɐ would lengthen
      {"\xE2\xB1\xA5", "\xE2\xB1\xA5"},                         // ⱥ -> Ⱥ would shorten
      {"\xF0\x9F\x98\x80z", "\xF0\x9F\x98\x80Z"},               // emoji
      {"a\xFF" "b", "A\xFF" "B"},                               // stray byte
      {"\xC3", "\xC3"},                                         // cut sequence
      {"\xC3" "a", "\xC3" "A"},                                 // lead without continuation
      {"\xC0\xAF" "a", "\xC0\xAF" "A"},                         // overlong '/'
      {"\xED\xA0\x80" "a", "\xED\xA0\x80" "A"},                 // surrogate
      {"\xF4\x90\x80\x80" "a", "\xF4\x90\x80\x80" "A"},         // above U+10FFFF
  };
  for (const Case& c : cases) {
    const std::string folded = FoldedName(c.name);
    EXPECT_EQ(folded, c.folded) << c.name;
    // Also guards the table: a row whose expected text had another length than its input would
    // fail here.
    EXPECT_EQ(folded.size(), c.name.size()) << c.name;
  }
  // The two spellings have é and É in opposite places, yet both fold to "PHOTOS/ÉTÉ.JPG".
  EXPECT_EQ(FoldedName("Photos/\xC3\x89t\xC3\xA9.JPG"),
            FoldedName("photos/\xC3\xA9T\xC3\x89.jpg"));
}

// The folder's own folding, as a file made there and looked up in upper
// case shows it (Windows and wine fold; a Linux temporary folder does not),
// asked without leaving anything behind; a missing folder folds nothing
// that can be made.
TEST(FoldsCase, AsTheFolderDoes) {
  kavtest::TempFolder dir{"fsutil"};
  EXPECT_EQ(FoldsCase(dir.path()), dir.FoldsCase());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  if (kavtest::NamesAreBytes()) {
    EXPECT_FALSE(FoldsCase(dir.path() / "missing"));
  }
}

TEST(HasArchiveExtension, EitherExtensionInAnyAsciiCase) {
  struct Case {
    const char* name;
    bool archive;
  };
  // The dot is required, so "kav" and "akav" fail, and only the end of the name counts, so
  // "a.kav.txt" fails too.
  const Case cases[] = {
      {"a.kav", true},   {"a.KAV", true},      {"a.KaV", true},
      {"a.mkav", true},  {"dir/b.MKav", true}, {".kav", true},
      {".mkav", true},   {"a.kav.txt", false}, {"kav", false},
      {"a.kv", false},   {"", false},          {"akav", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasArchiveExtension(c.name), c.archive) << c.name;
  }
}

class DefaultArchivePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"photos", "photos.old"}) fs::create_directory(root_ / folder);
    for (const char* file : {"notes.txt", "x.tar.gz", "backup.KAV", ".profile", "x.kav", "noext"}) {
      // The unnamed stream closes at the end of the statement, so each file is complete before a
      // test body runs.
      std::ofstream(root_ / file) << "x";
    }
  }
  // Joined as text, not as a path, so that trailing separators such as "photos//" reach the
  // function as written.
  std::string In(const std::string& name) const { return root_.string() + "/" + name; }

  kavtest::TempFolder temp_{"fsutil"};
  // Initialised from temp_, which must therefore stay declared above it.
  const fs::path root_ = temp_.path();
};

TEST_F(DefaultArchivePathTest, OneInputInTheTemporaryFolder) {
  struct Case {
    const char* input;
    const char* archive;
  };
  // An existing folder keeps its whole name, while a file or a missing name loses its last
  // extension. "backup.KAV" keeps its own, since "backup.kav" would differ from the input only in
  // case.
  const Case cases[] = {
      {"photos", "photos.kav"},
      {"photos/", "photos.kav"},
      {"photos//", "photos.kav"},
      {"photos\\", "photos.kav"},
      {"photos.old", "photos.old.kav"},
      {"notes.txt", "notes.kav"},
      {"x.tar.gz", "x.tar.kav"},
      {"backup.KAV", "backup.KAV.kav"},
      {"x.kav", "x.kav.kav"},
      {".profile", ".profile.kav"},
      {"noext", "noext.kav"},
      {"missing.txt", "missing.kav"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultArchivePath(In(c.input)), In(c.archive)) << c.input;
    // A list of one input must give the same name as the input alone.
    EXPECT_EQ(DefaultArchivePath(std::vector<std::string>{In(c.input)}), In(c.archive)) << c.input;
  }
}

TEST(DefaultArchivePath, OneInputByStringRules) {
  struct Case {
    const char* input;
    const char* archive;
  };
  // A drive, a root or an empty input offers no name, so "archive" takes its place after whatever
  // folder precedes it.
  const Case cases[] = {
      {"C:\\", "archive.kav"},
      {"C:", "archive.kav"},
      {"D:\\data\\C:", "D:\\data\\archive.kav"},
      {"/", "/archive.kav"},
      {"//", "/archive.kav"},
      {"", "archive.kav"},
      {".", "..kav"},
      {"C:\\dir\\report.doc", "C:\\dir\\report.kav"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultArchivePath(std::string(c.input)), c.archive) << c.input;
  }
}

TEST(DefaultArchivePath, ListNamedAfterTheFirstInputsFolder) {
  struct Case {
    std::vector<std::string> inputs;
    const char* archive;
  };
  // The archive goes into the first input's folder and bears its name, gaining ".kav" until no
  // input matches in any case: "x/x.kav" meets "x/X.KAV", "x/x.kav.kav" is also an input, so
  // "x/x.kav.kav.kav" results.
  const Case cases[] = {
      {{"photos/2020", "photos/2021"}, "photos/photos.kav"},
      {{"a.txt", "b.txt"}, "archive.kav"},
      {{"C:\\x", "C:\\y"}, "C:\\archive.kav"},
      {{"x/a", "x/x.kav"}, "x/x.kav.kav"},
      {{"x/a", "x/X.KAV", "x/x.kav.kav"}, "x/x.kav.kav.kav"},
      {{"/a", "/b"}, "/archive.kav"},
      {{"top/mid/leaf/", "other"}, "top/mid/mid.kav"},
      {{"top\\\\mid\\\\leaf", "other"}, "top\\\\mid\\\\mid.kav"},
      {{}, "archive.kav"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultArchivePath(c.inputs), c.archive) << c.inputs.size();
  }
}

}  // namespace
}  // namespace mkav
