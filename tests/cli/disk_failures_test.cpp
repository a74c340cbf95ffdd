// The disk side of c, d and convert going wrong: a file that changes while
// it is read, failures of the file system named with the full path and the
// system's reason, the files a failed extraction leaves, and the staging
// folders a killed extraction left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/cli_fixture.h"
#include "tests/support/archive_builder.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// A ".partial" file left among the inputs is listed, then emptied when the
// new archive's own side file takes its name: a file that changed before it
// was read. It is archived at its listed size and named; the archive is
// complete, and the command fails.
TEST_F(CliTest, AFileThatChangesWhileItIsReadIsNamed) {
  fs::create_directories(dir() / "tree");
  WriteFile(dir() / "tree" / "a.txt", "some text\n");
  WriteFile(dir() / "tree" / "x.kav.partial", std::string(100, 'p'));
  const Outcome c = Mkav({"c", "-fast", "tree", "tree/x.kav"});
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(c.err, "tree/x.kav.partial changed while it was read\n");
  EXPECT_NE(c.out.find("Wrote tree/x.kav"), std::string::npos) << c.out;

  EXPECT_EQ(Mkav({"t", "tree/x.kav"}).code, 0);
  const Outcome d = Mkav({"d", "tree/x.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(fs::file_size(dir() / "out" / "tree" / "x.kav.partial"), 100u);
  EXPECT_EQ(ReadFile(dir() / "out" / "tree" / "a.txt"), "some text\n");
}

// An archive that cannot be written says where and why, whether the write
// fails while compressing or when the archive is closed; a conversion too,
// also when the failure shows only as its new archive is read back to be
// checked. Nothing is left behind.
TEST_F(CliTest, AnArchiveOnAFullDiskNamesItsPathAndTheReason) {
  struct Case {
    const char* what;
    Bytes input;
    bool convert;  // else c
    int code;
    std::string prefix;
  };
  const Case cases[] = {
      {"closing", Bytes(1000, 'a'), false, 2, "out.kav: "},
      {"compressing", SampleRandom(3 << 20, 5), false, 3, "compression failed: "},
      {"checking a conversion", Bytes(1000, 'a'), true, 3, "in.tar.gz: "},
      {"converting", SampleRandom(3 << 20, 5), true, 3, "in.tar.gz: compression failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir() / "input.bin", c.input);
    const fs::path archive = dir() / (c.convert ? "in.kav" : "out.kav");
    fs::remove(archive.string() + ".partial");
    fs::create_symlink("/dev/full", archive.string() + ".partial");
    if (c.convert) ASSERT_EQ(Shell("tar czf in.tar.gz input.bin").code, 0);
    const Outcome o = c.convert ? Mkav({"convert", "-fast", "in.tar.gz"})
                                : Mkav({"c", "-fast", "input.bin", "out.kav"});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.prefix + "cannot write " + archive.string() + ": No space left on device\n");
    EXPECT_FALSE(fs::exists(archive));
  }
}

// An extraction the file system refuses says where and why, and names the
// files it placed before it failed.
TEST_F(CliTest, AFailedExtractionNamesThePathTheReasonAndWhatStays) {
  const std::string long_name(300, 'n');
  const Bytes small = SampleRandom(1000, 1);
  const Bytes big = SampleRandom(4 << 20, 2);
  struct Case {
    const char* what;
    ArchivePlan plan;
    std::string limit;  // a shell prefix to mkav
    std::string err;
  };
  const Case cases[] = {
      {"a name too long", SimpleArchive({{long_name, small}}), "",
       "a.kav: cannot write " + (dir() / "out" / long_name).string() + ": File name too long\n"},
      // Files end at 2048 of the shell's blocks (1 or 2 MiB), as on a full disk.
      {"a full disk", SimpleArchive({{"a.bin", small}, {"z.bin", big}}),
       "trap '' XFSZ; ulimit -f 2048; ",
       "a.kav: cannot write " + (dir() / "out" / "z.bin").string() + ": File too large\n"
       "  1 file stays in " + (dir() / "out").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir() / "out");
    WriteBytes(dir() / "a.kav", BuildArchive(c.plan).bytes);
    const Outcome o = Shell(c.limit + "exec \"$MKAV\" d a.kav out");
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.err, c.err);
  }
}

// A staging folder that a killed extraction left in the target is removed
// by the next extraction there; a folder of the same kind of name that holds
// anything else is the user's, and stays.
TEST_F(CliTest, AnExtractionClearsWhatAKilledOneLeft) {
  WriteBytes(dir() / "a.kav", BuildArchive(SimpleArchive({{"a.bin", SampleRandom(1000, 1)}})).bytes);
  fs::create_directories(dir() / "out" / ".mkav-extract-5" / "0");
  WriteFile(dir() / "out" / ".mkav-extract-5" / "0" / "7", "partly written");
  fs::create_directories(dir() / "out" / ".mkav-extract-6");
  fs::create_directories(dir() / "out" / ".mkav-extract-9");
  WriteFile(dir() / "out" / ".mkav-extract-9" / "notes.txt", "mine");
  const Outcome o = Mkav({"d", "a.kav", "out"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(dir() / "out" / ".mkav-extract-5"));
  EXPECT_FALSE(fs::exists(dir() / "out" / ".mkav-extract-6"));
  EXPECT_EQ(ReadFile(dir() / "out" / ".mkav-extract-9" / "notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(dir() / "out" / "a.bin"));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
