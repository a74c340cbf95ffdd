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

// A file that is not what its listing said when it is read (a system file
// whose listed size is more than it holds) is archived at its listed size
// and named; the archive is complete, and the command fails.
TEST_F(CliTest, AFileThatChangesWhileItIsReadIsNamed) {
  const fs::path shrinking = "/sys/devices/system/cpu/online";  // listed as 4096 bytes
  if (!fs::is_regular_file(shrinking) || fs::file_size(shrinking) <= ReadFile(shrinking).size()) {
    GTEST_SKIP() << "no system file here that holds less than its listed size";
  }
  fs::create_directories(dir() / "tree");
  WriteFile(dir() / "tree" / "a.txt", "some text\n");
  const Outcome c = Mkav({"c", "-fast", "tree", shrinking.string(), "x.kav"});
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(c.err, "online changed while it was read\n");
  EXPECT_NE(c.out.find("Wrote x.kav"), std::string::npos) << c.out;

  EXPECT_EQ(Mkav({"t", "x.kav"}).code, 0);
  const Outcome d = Mkav({"d", "x.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(fs::file_size(dir() / "out" / "online"), fs::file_size(shrinking));
  EXPECT_EQ(ReadFile(dir() / "out" / "tree" / "a.txt"), "some text\n");
}

// An archive that cannot be written says where and why, whether the write
// fails while compressing, when the recovery record reads the archive back,
// or when the archive is closed, and c gives one exit code for all of them;
// a conversion too, also when the failure shows only as its new archive is
// read back to be checked (here files end at 2 of the shell's blocks, 1 KiB,
// as on a full disk; the program's messages fit). Nothing is left behind.
TEST_F(CliTest, AnArchiveOnAFullDiskNamesItsPathAndTheReason) {
  struct Case {
    const char* what;
    Bytes input;
    const char* command;
    const char* archive;
    int code;
    std::string prefix;
  };
  const Case cases[] = {
      {"closing", SampleRandom(100000, 4), "c -fast input.bin out.kav", "out.kav", 2, "out.kav: "},
      {"adding a recovery record", SampleRandom(900, 6), "c -rr input.bin out.kav", "out.kav", 2,
       "out.kav: "},
      {"compressing", SampleRandom(3 << 20, 5), "c -fast input.bin out.kav", "out.kav", 2,
       "out.kav: "},
      {"compressing with a record", SampleRandom(3 << 20, 5), "c -fast -rr input.bin out.kav",
       "out.kav", 2, "out.kav: "},
      {"compressing sealed", SampleRandom(3 << 20, 5), "c -fast -psecret input.bin out.kav",
       "out.kav", 2, "out.kav: "},
      {"checking a conversion", SampleRandom(100000, 4), "convert -fast in.tar.gz", "in.kav", 3,
       "in.tar.gz: "},
      {"converting", SampleRandom(3 << 20, 5), "convert -fast in.tar.gz", "in.kav", 3,
       "in.tar.gz: compression failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir() / "input.bin", c.input);
    ASSERT_EQ(Shell("tar czf in.tar.gz input.bin").code, 0);
    const fs::path archive = dir() / c.archive;
    const Outcome o = Shell(std::string("trap '' XFSZ; ulimit -f 2; exec \"$MKAV\" ") + c.command);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.prefix + "cannot write " + archive.string() + ": File too large\n");
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(archive.string() + ".partial"));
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
