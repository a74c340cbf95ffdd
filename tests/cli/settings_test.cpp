// What comes from outside the command line: the Mark of the Web copied from
// an archive onto its files, the policy that overrides -motw, the settings
// file's recovery record, and the -v printouts.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "tests/cli/cli_fixture.h"
#include "tests/support/utf16_bytes.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

const char kZone[] = "[ZoneTransfer]\r\nZoneId=3\r\n";

// An absent attribute, a failed read and a value longer than the buffer all give the empty string.
// The 26 bytes of kZone fit easily.
std::string ZoneOf(const fs::path& file) {
  char buffer[256];
  const ssize_t n = getxattr(file.c_str(), "user.Zone.Identifier", buffer, sizeof(buffer));
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// RunArgv points XDG_CONFIG_HOME at .config in the folder it runs in, so `folder` must be the one
// the program is started in. An existing file of the same name is replaced, while other files
// there stay in force for later commands.
void WriteConfig(const fs::path& folder, const std::string& file, const std::string& text) {
  fs::create_directories(folder / ".config" / "MarvaneKAV");
  WriteFile(folder / ".config" / "MarvaneKAV" / file, text);
}

// One marked archive is extracted three times, each time into a new folder, so a mark left by one
// run cannot be taken for the result of another. The policy file comes last because it would also
// govern the extractions before it.
TEST_F(CliTest, MarkOfTheWebFollowsOptionAndPolicy) {
  WriteFile(dir() / "a.txt", "downloaded words\n");
  ASSERT_EQ(Mkav({"c", "-fast", "a.txt"}).code, 0);
  // The mark goes onto the finished archive, not onto a.txt, so a mark on an extracted file can
  // only come from the archive. The size leaves out the string's closing zero byte, which ZoneOf
  // would otherwise return as part of the value.
  if (setxattr((dir() / "a.kav").c_str(), "user.Zone.Identifier", kZone, sizeof(kZone) - 1, 0) !=
      0) {
    GTEST_SKIP() << "this file system keeps no user attributes";
  }
  ASSERT_EQ(Mkav({"d", "a.kav", "marked"}).code, 0);
  EXPECT_EQ(ZoneOf(dir() / "marked" / "a.txt"), kZone);
  ASSERT_EQ(Mkav({"d", "-motw=off", "a.kav", "plain"}).code, 0);
  EXPECT_EQ(ZoneOf(dir() / "plain" / "a.txt"), "");

  WriteConfig(dir(), "policies.ini", "MarkOfTheWeb=0\n");
  // The option asks for the mark explicitly, which shows that the policy wins over it; the run
  // still succeeds and only reports the override.
  const Outcome o = Mkav({"d", "-motw=on", "a.kav", "policy"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "an administrator's policy turns Mark of the Web off\n");
  EXPECT_EQ(ZoneOf(dir() / "policy" / "a.txt"), "");
}

// A record that no option asked for says where it came from: the settings
// file (which the graphical program writes) or a policy; one asked for with
// -rr says nothing more.
TEST_F(CliTest, SettingsFileAsksForRecoveryRecord) {
  WriteFile(dir() / "a.txt", "words worth keeping\n");
  // Each source has its own percentage, so the number printed shows which one won: 5 from the
  // settings file, 3 from a bare -rr, 4 from the policy.
  WriteConfig(dir(), "settings.ini", "recovery=5\n");
  const std::string settings = (dir() / ".config" / "MarvaneKAV" / "settings.ini").string();
  const Outcome c = Mkav({"c", "-fast", "a.txt"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("] Adding a 5% recovery record (from settings.ini: " + settings + ")...\n"),
            std::string::npos)
      << c.out;
  const Outcome asked = Mkav({"c", "-fast", "-rr", "a.txt", "r.kav"});
  EXPECT_NE(asked.out.find("] Adding a 3% recovery record...\n"), std::string::npos) << asked.out;
  // The settings file still asks for 5% here, so a missing record shows that an explicit zero
  // overrides it.
  const Outcome none = Mkav({"c", "-fast", "-rr=0", "a.txt", "b.kav"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out.find("recovery record"), std::string::npos);
  // rfind with position 0 can match only at the very start, so this tests that the listing begins
  // with the archive's name.
  EXPECT_EQ(Mkav({"l", "b.kav"}).out.rfind("b.kav:\n", 0), 0u);

  ASSERT_EQ(Shell("tar czf pkg.tar.gz a.txt").code, 0);
  const Outcome converted = Mkav({"convert", "-fast", "pkg.tar.gz"});
  ASSERT_EQ(converted.code, 0) << converted.err;
  EXPECT_TRUE(converted.out.ends_with(", checked\n  with a 5% recovery record (from settings.ini: " +
                                      settings + ")\n"))
      << converted.out;

  // settings.ini with its 5% stays in place beside this file, so the 4% below shows the policy
  // taking precedence.
  WriteConfig(dir(), "policies.ini", "RecoveryRecord=4\n");
  const Outcome policy = Mkav({"c", "-fast", "-f", "a.txt"});
  EXPECT_NE(policy.out.find("] Adding a 4% recovery record (from an administrator's policy)...\n"),
            std::string::npos)
      << policy.out;
}

// A settings file saved as Windows' "Unicode" (UTF-16 after its mark)
// counts; one that cannot be read is named on standard error, counts as
// absent and stops nothing.
TEST_F(CliTest, SettingsFileInUtf16CountsAndOneThatCannotBeReadIsNamed) {
  WriteFile(dir() / "a.txt", "words worth keeping\n");
  const std::string settings = (dir() / ".config" / "MarvaneKAV" / "settings.ini").string();
  // FF FE is the byte-order mark of little-endian UTF-16. The empty standard error checked below
  // shows that the file was accepted, not merely tolerated.
  WriteConfig(dir(), "settings.ini", "\xFF\xFE" + Utf16Bytes(u"recovery=5\r\n"));
  const Outcome read = Mkav({"c", "-fast", "a.txt"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.err, "");
  EXPECT_NE(read.out.find("] Adding a 5% recovery record (from settings.ini: " + settings + ")...\n"),
            std::string::npos)
      << read.out;

  // This replaces the readable file, so the 5% asked for before is gone. The same text without its
  // mark has a zero byte beside each letter and is refused as text.
  WriteConfig(dir(), "settings.ini", Utf16Bytes(u"recovery=5\r\n"));  // no mark
  const Outcome garbled = Mkav({"c", "-fast", "a.txt", "b.kav"});
  ASSERT_EQ(garbled.code, 0) << garbled.err;
  EXPECT_EQ(garbled.err, "cannot read the settings file " + settings +
                             ": it is not text (UTF-8, or UTF-16 with a byte-order mark); its settings are "
                             "not used\n");
  // The garbled file must have no effect beyond the message: the exit code is 0 and no record is
  // added.
  EXPECT_EQ(garbled.out.find("recovery record"), std::string::npos) << garbled.out;
}

TEST_F(CliTest, VerbosePrintouts) {
  WriteFile(dir() / "a.txt", std::string(20000, 'a'));
  // Storing keeps the 20000 bytes at their size, so the sizes and the ratio of 1.000 can be
  // matched exactly. The explicit codec also replaces -fast as the tier named in the summary.
  const Outcome c = Mkav({"c", "-fast", "-v", "-T2", "-codec=store", "a.txt"});
  ASSERT_EQ(c.code, 0) << c.err;
  const auto lines = Lines(c.out);
  ASSERT_GE(lines.size(), 1u);
  // The number of cores, the timings and the memory use differ between machines, so only the fixed
  // text around them is matched, here and further down.
  EXPECT_EQ(lines[0].rfind("  cores: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("; 2 threads, "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" per core (a context-mixing block takes a whole core)"),
            std::string::npos);
  EXPECT_NE(c.out.find("\n  1 file, 0 folders, 20000 bytes, 1 stream, tier explicit codec\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("\n  stream   0 text            1 file         20000 ->        20000  "
                       "store\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("\n    block   0 stream   0 @"), std::string::npos);
  EXPECT_NE(c.out.find("       20000 ->       20000  x  1.000  store        "), std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("\n  planning "), std::string::npos);
  EXPECT_NE(c.out.find(" s (on the reading thread)\n"), std::string::npos);
  EXPECT_NE(c.out.find("\n  peak memory "), std::string::npos);

  // l prints no cores line and its block lines only with -v.
  const Outcome plain = Mkav({"l", "a.kav"});
  // Searched without the leading line break and the block number, so that a block line in any
  // position would fail the test.
  EXPECT_EQ(plain.out.find("    block "), std::string::npos);
  const Outcome l = Mkav({"l", "-v", "a.kav"});
  EXPECT_EQ(l.out.rfind("a.kav:\n", 0), 0u) << l.out;
  EXPECT_NE(l.out.find("\n    block   0 stream   0 @"), std::string::npos) << l.out;
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
