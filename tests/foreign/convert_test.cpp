/*
 * Converts foreign archives to .kav with ConvertArchive and checks the result, the messages and
 * what is left on disk. A conversion test makes a source in a temporary folder, converts it, then
 * compares Extract's tree with the expected files and Listing with the names that may remain.
 * MKAV_CONVERT_MEMORY sets how much may be held in memory, so some tests repeat with different
 * values to cover both the in-memory way and the work folder. Sources made by recipes need the
 * tool fixtures, and their tests skip without them. The last three tests drive CheckConverted,
 * MemoryCollector and CompareWriter directly, with no archive on disk.
 */
#include "core/foreign/convert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/compress/compress.h"
#include "core/container/crypt.h"
#include "core/container/memory_archive.h"
#include "core/container/decompress.h"
#include "core/container/recovery.h"
#include "core/files/archive_file.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"
#include "core/files/settings_system.h"
#include "core/files/work_folder.h"
#include "tests/foreign/fixtures.h"
#include "tests/foreign/tool_recipes.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/files_reader.h"
#include "tests/support/host.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tar_fixture.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;
using kavtest::Bytes;
using kavtest::MemoryWriter;
using kavtest::MakeToolFiles;
using kavtest::Recipe;
using kavtest::TempDir;
using Tree = std::map<std::string, Bytes>;

// The common starting point: tests that need a cancel flag, a progress counter, a recovery record
// or another codec change their own copy, so no setting leaks from one test into the next.
Settings ZstdSettings() {
  Settings settings;
  settings.codec = "zstd-3";
  settings.threads = 2;
  return settings;
}

// Reads the archive back into memory as name and bytes. A failure comes back as a tree with one
// entry whose name is the message, so a comparison with the expected tree fails without a separate
// error path in each test.
Tree Extract(const std::string& path, const std::string& password = "") {
  FileArchiveSource file(path);
  DecryptingSource plain(file);
  std::string error;
  // The decrypting source is opened only when a password is given; without one the file is read
  // directly below and `plain` stays unused.
  if (!password.empty() && !plain.Open(password, &error)) return {{"open: " + error, {}}};
  // The cast gives both branches the type ArchiveSource&; the two classes differ, so the
  // conditional needs a common base to choose between them.
  ArchiveSource& source = password.empty() ? static_cast<ArchiveSource&>(file) : plain;
  MemoryWriter writer;
  if (!Decompress(source, 2, writer, nullptr, &error, nullptr, nullptr, 0))
    return {{"decompress: " + error, {}}};
  return writer.files;
}

using kavtest::ScopedEnv;

constexpr char kNoTools[] = "the archivers that make this fixture run on Linux only";

// Names in the folder, for "nothing was left behind".
std::set<std::string> Listing(const fs::path& folder) {
  // A sorted set, because directory iteration has no defined order. It looks one level deep and
  // includes folders, so a left-over work folder shows up as a name too.
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// What the archive the tests convert holds.
Tree PackageTree() {
  // The sizes are 40000 + 300000 + 0 = 340000 bytes, the figure the budget, total and progress
  // checks use; change them together. The empty file covers an entry without data. Both iterators
  // must belong to one container, so this relies on SampleText() giving the same object on each
  // call.
  return {{"top/a.txt", Bytes(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 40000)},
          {"top/sub/r.bin", kavtest::SampleRandom(300000, 7)},
          {"top/sub/empty", {}}};
}

// A conversion killed while it used its work folder (args[0]): the folder
// made and what it extracted written, then the process ends without
// removing it.
[[maybe_unused]] const bool kKilledConversion =
    kavtest::RegisterChildAction("killed-conversion", [](const auto& args) {
      auto* folder = new WorkFolder;  // never destroyed, as in a killed process
      const bool made = folder->Make(PathFromUtf8(args.at(0)));
      // The lock on the folder is still held while the files are written, and goes with the
      // process rather than through a destructor.
      if (made) kavtest::WriteTree(folder->contents(), PackageTree());
      // The exit code tells the parent whether the folder was made; the parent asserts 0 before it
      // relies on the left-overs.
      return made ? 0 : 1;
    });

// Gives each test a fresh folder holding pkg.tar.gz, built in process and so independent of the
// archivers, and a target path at which nothing exists yet.
class ConvertTest : public testing::Test {
 protected:
  // The members are initialised before this runs, so tree_ is filled and dir_ exists. A failed
  // write is fatal here, and the test body is then not run.
  void SetUp() override {
    kavtest::Tar tar;
    for (const auto& [name, data] : tree_) tar.File(name, data);
    source_ = dir_ / "pkg.tar.gz";
    const Bytes gz = kavtest::GzipMember(tar.End());
    ASSERT_TRUE(WriteWholeFile(source_, gz.data(), gz.size()));
    target_ = dir_ / "pkg.kav";
  }

  TempDir dir_;
  Tree tree_ = PackageTree();
  std::string source_;
  std::string target_;
};

TEST_F(ConvertTest, InMemoryAndThroughTheWorkFolder) {
  // The empty string leaves the variable alone, "0" leaves no room in memory, and "340000" is
  // exactly the sum of the file sizes, the edge where a comparison off by one would show.
  for (const char* budget : {"", "0", "340000"}) {
    SCOPED_TRACE(budget);
    // Held by pointer so that the override exists only for a non-empty budget and ends with this
    // round of the loop.
    std::unique_ptr<ScopedEnv> env;
    if (*budget) env = std::make_unique<ScopedEnv>("MKAV_CONVERT_MEMORY", budget);
    std::atomic<u64> total{0};
    std::atomic<u64> progress{0};
    Settings settings = ZstdSettings();
    settings.progress = &progress;
    ForeignReport report;
    ArchiveInfo info;
    std::string error;
    ASSERT_TRUE(ConvertArchive(source_, target_, settings, "", &report, &info, &error, &total))
        << error;
    // 40000 + 300000 + 0 bytes of unpacked data, not the size of the tar with its headers and
    // padding.
    EXPECT_EQ(total.load(), 340000u);
    EXPECT_EQ(report.files, 3u);
    EXPECT_EQ(report.format, "POSIX ustar format");
    EXPECT_EQ(report.filters, "gzip");
    EXPECT_TRUE(Extract(target_) == tree_);
    // The reading, the compression and the check all count.
    EXPECT_GE(progress.load(), 3 * 340000u);
    // No work folder and no ".partial" file stay behind.
    EXPECT_EQ(Listing(dir_.path()), (std::set<std::string>{"pkg.tar.gz", "pkg.kav"}));
    // The next round must start without a target, or it would test replacing a file and its
    // listing would prove less.
    fs::remove(target_);
  }
}

// A folder of the user's with the work folder's name is never touched.
TEST_F(ConvertTest, AUserFolderOfTheWorkFoldersNameStays) {
  // A budget of 0 sends the files through a work folder, the case in which the name clash matters.
  ScopedEnv env("MKAV_CONVERT_MEMORY", "0");
  fs::path mine = target_ + kConvertFolderSuffix;
  kavtest::WriteTree(mine, {{"keep.txt", {'k'}}});
  std::string error;
  ForeignReport report;
  ASSERT_TRUE(ConvertArchive(source_, target_, ZstdSettings(), "", &report, nullptr, &error, nullptr))
      << error;
  // Compares the whole tree, so a file added to the user's folder fails the test just as a lost or
  // changed one does.
  EXPECT_TRUE(kavtest::ReadTree(mine) == (Tree{{"keep.txt", {'k'}}}));
  // The one folder listed is the user's; the work folder that the conversion used instead must be
  // gone.
  EXPECT_EQ(Listing(dir_.path()),
            (std::set<std::string>{"pkg.tar.gz", "pkg.kav", "pkg.kav.mkav-convert"}));
  EXPECT_TRUE(Extract(target_) == tree_);
}

// A conversion killed while it used its work folder leaves the folder with
// what it extracted (a process ending that way removes nothing, and its lock
// on the folder goes). The next conversion to the same target removes it,
// whether or not it needs a work folder itself.
TEST_F(ConvertTest, TheNextConversionRemovesWhatAKilledOneLeft) {
  // With the variable left alone the small tree needs no work folder, so the first round shows
  // that the clean-up does not depend on using one.
  for (const char* budget : {"", "0"}) {
    SCOPED_TRACE(budget);
    // A real child process is needed: its lock has to vanish through process exit, which an object
    // destroyed in this process would not show.
    const kavtest::ChildEnd child = kavtest::RunChildAction(
        "killed-conversion", {Utf8Name(fs::path(target_ + kConvertFolderSuffix))});
    ASSERT_TRUE(child.ran);
    ASSERT_EQ(child.code, 0);
    // Without this check the listing below would pass even if the child had left nothing to
    // remove.
    ASSERT_TRUE(fs::exists(target_ + kConvertFolderSuffix));

    std::unique_ptr<ScopedEnv> env;
    if (*budget) env = std::make_unique<ScopedEnv>("MKAV_CONVERT_MEMORY", budget);
    std::string error;
    ForeignReport report;
    ASSERT_TRUE(ConvertArchive(source_, target_, ZstdSettings(), "", &report, nullptr, &error,
                               nullptr))
        << error;
    EXPECT_EQ(Listing(dir_.path()), (std::set<std::string>{"pkg.tar.gz", "pkg.kav"}));
    EXPECT_TRUE(Extract(target_) == tree_);
    // Lets the second round start from the same state, with the source alone in the folder.
    fs::remove(target_);
  }
}

// Through the work folder files go by number: a name the file system would
// refuse there (a component longer than it takes) costs no entry.
TEST_F(ConvertTest, TheWorkFolderTakesAnyName) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  // The last component is 300 + 4 = 304 bytes, above the 255 that common Linux file systems allow
  // for one name.
  const std::string long_name = "top/" + std::string(300, 'n') + ".txt";
  ASSERT_TRUE(MakeToolFiles(dir_.path(), Recipe("convert-long-name")));
  ScopedEnv env("MKAV_CONVERT_MEMORY", "0");
  std::string error;
  ForeignReport report;
  ASSERT_TRUE(ConvertArchive(dir_ / "long.zip", dir_ / "long.kav", ZstdSettings(), "", &report,
                             nullptr, &error, nullptr))
      << error;
  // Checked apart from the tree: an entry that could not be stored must not be passed over
  // quietly.
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_TRUE(Extract(dir_ / "long.kav") ==
              (Tree{{"top/a.txt", {'a'}}, {long_name, {'l', 'o', 'n', 'g'}}}));
}

// Runs four failures in a row against one folder, three of them with the existing target, and
// checks the folder once after them. A last conversion then succeeds, which shows that the
// failures left nothing in its way.
TEST_F(ConvertTest, FailuresLeaveAnExistingTargetAndNothingElse) {
  {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // any conversion looks at the file.
    std::ofstream(target_) << "old";
  }
  std::string error;
  ForeignReport report;
  // Set before the call, so the outcome does not depend on timing.
  std::atomic<bool> cancel{true};
  Settings settings = ZstdSettings();
  settings.cancel = &cancel;
  EXPECT_FALSE(ConvertArchive(source_, target_, settings, "", &report, nullptr, &error, nullptr));
  EXPECT_EQ(error, "cancelled");

  EXPECT_FALSE(ConvertArchive(dir_ / "missing.zip", target_, ZstdSettings(), "", &report,
                              nullptr, &error, nullptr));
  EXPECT_FALSE(error.empty());

  // The ".partial" file cannot be made: the system's reason is told.
  const std::string nowhere = dir_ / "no/such/folder/x.kav";
  EXPECT_FALSE(ConvertArchive(source_, nowhere, ZstdSettings(), "", &report, nullptr, &error,
                              nullptr));
  // The message starts with this text and goes on with the system's own words. Those differ by
  // platform, so the test asks for the exact beginning and then only for something after it.
  const std::string cannot = "cannot write " + FullName(PathFromUtf8(nowhere)) + ": ";
  EXPECT_EQ(error.rfind(cannot, 0), 0u) << error;
  EXPECT_GT(error.size(), cannot.size()) << error;

  // The source is good and the target writable, so this failure arises in the compression, after
  // the earlier stages have passed.
  Settings bad = ZstdSettings();
  bad.codec = "no-such-codec";
  EXPECT_FALSE(ConvertArchive(source_, target_, bad, "", &report, nullptr, &error, nullptr));
  EXPECT_EQ(error.rfind("compression failed: ", 0), 0u) << error;

  // Checks the bytes and not just that the file exists, since a target emptied or partly replaced
  // would still be listed.
  EXPECT_EQ(kavtest::ReadFileBytes(target_), Bytes({'o', 'l', 'd'}));
  EXPECT_EQ(Listing(dir_.path()), (std::set<std::string>{"pkg.tar.gz", "pkg.kav"}));

  // A successful conversion replaces it.
  ASSERT_TRUE(ConvertArchive(source_, target_, ZstdSettings(), "", &report, nullptr, &error, nullptr))
      << error;
  EXPECT_TRUE(Extract(target_) == tree_);
}

// One password opens the source and seals the result.
TEST(Convert, PasswordsOpenTheSourceAndSealTheResult) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  const Tree& tree = Recipe("convert-password").inputs;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("convert-password")));
  // The recipe leaves its input files beside the archive; they go so that the final listing holds
  // the two archives alone.
  fs::remove(dir.path() / "a.txt");
  fs::remove(dir.path() / "b.bin");
  std::string target = dir / "enc.kav";
  std::string error;
  ForeignReport report;
  EXPECT_FALSE(ConvertArchive(dir / "enc.zip", target, ZstdSettings(), "", &report, nullptr,
                              &error, nullptr));
  EXPECT_EQ(error, kPasswordNeededError);
  EXPECT_FALSE(fs::exists(target));
  // A wrong password that the zip header's one-byte check refuses: one that
  // gets past it fails in the data instead, with libarchive's message.
  std::string wrong = "nope";
  // Tries "nope", then "nope1", "nope2" and so on until the check byte refuses one. Without the
  // loop the test would fail now and then, as the zip's encryption header can differ each time it
  // is made.
  for (int i = 1; kavtest::ZipCryptoCheckPasses(kavtest::ReadFileBytes(dir / "enc.zip"), wrong); ++i)
    wrong = "nope" + std::to_string(i);
  EXPECT_FALSE(ConvertArchive(dir / "enc.zip", target, ZstdSettings(), wrong, &report, nullptr,
                              &error, nullptr));
  // The entry's name comes first, so the message also shows that the failure belongs to the first
  // file and not to the archive as a whole.
  EXPECT_EQ(error, std::string("a.txt: ") + kWrongPasswordError);
  EXPECT_FALSE(fs::exists(target));

  ASSERT_TRUE(ConvertArchive(dir / "enc.zip", target, ZstdSettings(), "pw", &report, nullptr,
                             &error, nullptr))
      << error;
  FileArchiveSource sealed(target);
  EXPECT_TRUE(IsEncryptedArchive(sealed));
  EXPECT_TRUE(Extract(target, "pw") == tree);
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"enc.zip", "enc.kav"}));

  // With a recovery record, which follows the sealed archive.
  Settings settings = ZstdSettings();
  settings.recovery_percent = 5;
  std::string recorded = dir / "rec.kav";
  ASSERT_TRUE(ConvertArchive(dir / "enc.zip", recorded, settings, "pw", &report, nullptr, &error,
                             nullptr))
      << error;
  // The second argument makes the source cover the whole file, record included; ReadEnd looks for
  // the record at that end. The source opened below without it stops where the sealed archive
  // stops.
  FileArchiveSource whole(recorded, true);
  recovery::Layout layout;
  ASSERT_TRUE(recovery::ReadEnd(whole, whole.Size(), &layout));
  EXPECT_EQ(layout.percent, 5);
  FileArchiveSource body(recorded);
  // The record protects exactly the bytes that a normal reader sees, so both sizes must agree.
  EXPECT_EQ(body.Size(), layout.protected_size);
  EXPECT_TRUE(IsEncryptedArchive(body));
  EXPECT_TRUE(Extract(recorded, "pw") == tree);
}

// A source with entries the reader skips is not converted: an archive
// without them would stand for all of it. Nothing is written, in memory or
// through the work folder, and a target there before stays as it was.
TEST(Convert, SkippedEntriesLeaveNothingWritten) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  // A recipe, the archive it makes and the skip messages expected, in the order in which the
  // report gives them.
  struct Case {
    const char* recipe;
    const char* source;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"convert-skipped", "c.zip", {"../evil: its name leaves the destination folder"}},
      {"crafted-tar-clash",
       "c.tar",
       {"x: a folder of that name holds other entries",
        "f/g.txt: its folder is a file of the archive", "f/: a second entry of that name"}},
      {"encrypted-7z", "m.7z", {"secret.txt: encrypted entries of this format are not supported"}},
      // Reading keeps both files named dup; an archive of ours holds a name once.
      {"crafted-zip-names",
       "c.zip",
       {"../evil.txt: its name leaves the destination folder", "d/: a second entry of that name",
        "dup: a second entry of that name"}},
  };
  for (const Case& c : cases) {
    // The first value is far above what these small sources hold, so they stay in memory; "0"
    // sends them through the work folder.
    for (const char* memory : {"1000000000", "0"}) {
      SCOPED_TRACE(std::string(c.recipe) + " with MKAV_CONVERT_MEMORY=" + memory);
      TempDir dir;
      ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe(c.recipe)));
      // Taken after the recipe has run, so its own files count as already there.
      const std::set<std::string> before = Listing(dir.path());
      ScopedEnv env("MKAV_CONVERT_MEMORY", memory);
      std::string error;
      ForeignReport report;
      EXPECT_FALSE(ConvertArchive(dir / c.source, dir / "new.kav", ZstdSettings(), "", &report,
                                  nullptr, &error, nullptr));
      const size_t n = c.skipped.size();
      // One skipped entry gives "1 entry cannot be converted, so no archive was written"; the
      // three of crafted-tar-clash give "3 entries cannot be ...".
      EXPECT_EQ(error, std::to_string(n) + (n == 1 ? " entry" : " entries") +
                           " cannot be converted, so no archive was written");
      EXPECT_EQ(report.skipped, c.skipped);
      EXPECT_EQ(Listing(dir.path()), before) << "no archive, no .partial, no work folder";

      // Made only after the listing check above, which would otherwise count it as a left-over.
      std::ofstream(dir / "old.kav") << "old";
      EXPECT_FALSE(ConvertArchive(dir / c.source, dir / "old.kav", ZstdSettings(), "", &report,
                                  nullptr, &error, nullptr));
      EXPECT_EQ(kavtest::ReadFileBytes(dir / "old.kav"), Bytes({'o', 'l', 'd'}));
    }
  }
}

TEST(Convert, MarkOfTheWebFollowsTheSource) {
  if (!kavtest::ToolFixturesAvailable()) GTEST_SKIP() << kNoTools;
  TempDir dir;
  ASSERT_TRUE(MakeToolFiles(dir.path(), Recipe("convert-zone")));
  std::string zone = "[ZoneTransfer]\nZoneId=3\n";
  settings_system::WriteZone(dir / "a.gz", zone);
  // Reading the zone back is the test for support: where the file system or platform does not keep
  // it, there is nothing for the conversion to carry over.
  if (settings_system::ReadZone(dir / "a.gz") != zone) GTEST_SKIP() << "no zones kept here";
  Settings settings = ZstdSettings();
  settings.mark_of_the_web = true;
  std::string error;
  ForeignReport report;
  ASSERT_TRUE(ConvertArchive(dir / "a.gz", dir / "a.kav", settings, "", &report, nullptr, &error,
                             nullptr))
      << error;
  EXPECT_EQ(settings_system::ReadZone(dir / "a.kav"), zone);
  // The source still has its zone, so an empty result for the second target shows that the setting
  // decides.
  settings.mark_of_the_web = false;
  ASSERT_TRUE(ConvertArchive(dir / "a.gz", dir / "b.kav", settings, "", &report, nullptr, &error,
                             nullptr));
  EXPECT_EQ(settings_system::ReadZone(dir / "b.kav"), "");
}

// The check finds a file that does not come back, and one too many.
TEST(Convert, TheCheckCountsTheFiles) {
  // Three files, the last of them empty; the error messages below call them by number, the third
  // being f2.
  kavtest::FilesReader reader({kavtest::SampleRandom(3000, 1), kavtest::SampleRandom(10, 2), {}});
  std::vector<Entry> entries = reader.Entries();
  MemoryArchive archive;
  // Only the first two go into the archive, while `entries` keeps all three. The lists given to
  // the check can thus ask for more or fewer files than the archive holds.
  std::vector<Entry> written(entries.begin(), entries.begin() + 2);
  std::string error;
  ASSERT_TRUE(Compress(written, reader, ZstdSettings(), archive, nullptr, &error)) << error;
  // Fixes the list at two entries again, whatever Compress did with the vector it was given.
  written.resize(2);

  EXPECT_TRUE(CheckConverted(archive, "", written, reader, ZstdSettings(), &error)) << error;
  // f2 is empty, so no byte could differ; its absence is found only because the check asks whether
  // each expected file came back.
  EXPECT_FALSE(CheckConverted(archive, "", entries, reader, ZstdSettings(), &error));
  EXPECT_EQ(error, "MISMATCH in f2 (missing)");
  std::vector<Entry> fewer(entries.begin(), entries.begin() + 1);
  EXPECT_FALSE(CheckConverted(archive, "", fewer, reader, ZstdSettings(), &error));
  EXPECT_EQ(error, "the archive decodes to 2 files, not 1");
  // Folders and links are not files to come back.
  std::vector<Entry> more = written;
  // Turns the missing f2 into a folder. The same list failed above with it as a file, so the only
  // change is its kind.
  more.push_back(entries[2]);
  more.back().is_dir = true;
  EXPECT_TRUE(CheckConverted(archive, "", more, reader, ZstdSettings(), &error)) << error;
  // The archive is not encrypted, so giving a password must fail rather than be ignored.
  EXPECT_FALSE(CheckConverted(archive, "pw", written, reader, ZstdSettings(), &error));
  EXPECT_FALSE(error.empty());
}

// The budget is shared by all files: 4 bytes for file 2 and 6 for file 0 fill the 10, and one more
// byte is refused. Files are opened out of order and number 1 is left out, so the buffers must go
// by index.
TEST(MemoryCollector, HoldsUpToItsBudget) {
  MemoryCollector collector(10);
  std::string error;
  Entry e;
  const u8 data[] = "0123456789ab";
  ASSERT_TRUE(collector.Open(2, e, &error));
  EXPECT_TRUE(collector.Write(2, data, 4, &error));
  ASSERT_TRUE(collector.Open(0, e, &error));
  EXPECT_TRUE(collector.Write(0, data, 6, &error));  // exactly the budget
  EXPECT_FALSE(collector.too_large);
  EXPECT_FALSE(collector.Write(0, data, 1, &error));
  EXPECT_TRUE(collector.too_large);
  EXPECT_EQ(error, "too large for memory");

  MemoryReader reader(&collector.buffers);
  u8 out[8];
  // Offset 1 plus 3 bytes ends exactly at the end of file 2, which holds "0123".
  EXPECT_TRUE(reader.Read(2, 1, out, 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "123");
  // Reading nothing at offset 6, the end of file 0, is allowed. Below, 5 + 2 = 7 runs past the
  // end, 7 lies beyond it even for no bytes, and file 3 does not exist.
  EXPECT_TRUE(reader.ReadAt(0, 6, out, 0));
  EXPECT_FALSE(reader.Read(0, 5, out, 2));
  EXPECT_FALSE(reader.Read(0, 7, out, 0));
  EXPECT_FALSE(reader.Read(3, 0, out, 0));
  collector.Abort(2);
  EXPECT_TRUE(collector.buffers[2].empty());
  // 4 + 6 + 1: the refused byte is counted too, and Abort frees the buffer without lowering the
  // count.
  EXPECT_EQ(collector.used, 11u);
}

// Feeds the writer the calls a decoder would make, Open, Write, Close and Commit, and checks both
// the verdict and its message. The reference bytes are "abc" for file 0 and nothing for file 1.
TEST(CompareWriter, FindsEveryDifference) {
  kavtest::FilesReader expected({{'a', 'b', 'c'}, {}});
  std::string error;
  Entry file;
  file.name = "f";
  file.size = 3;
  const u8 same[] = {'a', 'b', 'c'};
  const u8 other[] = {'a', 'x', 'c'};
  struct Case {
    // The pieces handed to Write one after another. `size` is what the entry announces, which may
    // differ from both the pieces and the reference.
    std::vector<std::pair<const u8*, u64>> writes;
    u64 size;
    const char* error;  // "" when it matches
  } cases[] = {
      {{{same, 1}, {same + 1, 2}}, 3, ""},
      {{{other, 3}}, 3, "MISMATCH in f"},
      {{{same, 2}}, 3, "MISMATCH in f (short)"},
      {{{same, 3}, {same, 1}}, 3, "MISMATCH in f"},  // more than announced
      {{{same, 3}}, 4, "MISMATCH in f (short)"},     // announced more than it wrote
  };
  for (const Case& c : cases) {
    CompareWriter compare(&expected);
    file.size = c.size;
    // The matching row expects an empty message, so text from an earlier row must not remain.
    error.clear();
    ASSERT_TRUE(compare.Open(0, file, &error));
    bool ok = true;
    // Stops at the first failure, since a later call could replace the message that the row
    // expects.
    for (auto [data, n] : c.writes) ok = ok && compare.Write(0, data, n, &error);
    ok = ok && compare.Close(0, &error) && compare.Commit(0, &error);
    EXPECT_EQ(ok, std::string(c.error).empty()) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(compare.Compared(0), ok);
  }
  CompareWriter compare(&expected);
  Entry empty;
  // An empty file gets no Write at all, so opening, closing and committing must be enough to count
  // it as compared.
  ASSERT_TRUE(compare.Open(1, empty, &error) && compare.Close(1, &error) && compare.Commit(1, &error));
  EXPECT_TRUE(compare.Compared(1));
  // File 0 was not opened on this writer, so it must not count as compared, and committed() stays
  // at 1.
  EXPECT_FALSE(compare.Compared(0));
  EXPECT_EQ(compare.committed(), 1u);
}

}  // namespace
}  // namespace mkav
