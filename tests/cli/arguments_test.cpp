// The command line: the usage text, every refused option with its message
// and exit code, and the modes chosen by the first word.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "tests/cli/cli_fixture.h"

namespace kavtest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

const char kUsageStart[] = "Marvane KAV 1.1.5 (format 1)\nusage:\n";

bool HasUsage(const std::string& err) { return err.find(kUsageStart) != std::string::npos; }

TEST_F(CliTest, UsageTextIsComplete) {
  const Outcome o = Mkav({"c"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind(kUsageStart, 0), 0u);
  EXPECT_EQ(Lines(o.err).size(), 53u);
  EXPECT_NE(o.err.find("\n  -keepsetuid      extract files with the setuid, setgid and sticky bits"),
            std::string::npos);
  // What memory a conversion holds, beside the blocks in flight.
  EXPECT_NE(o.err.find("\n                   of the memory free); convert holds up to as much of an "
                       "archive's contents in\n"),
            std::string::npos);
  EXPECT_NE(o.err.find("\n                   a unit may follow the number: K, M or G (or KB, MiB...; "
                       "1024-based, so -M2G\n                   is -M2048), and -M takes 1 MiB at "
                       "least\n"),
            std::string::npos);
  EXPECT_NE(o.err.find("\n  -rr[=<N>%]       add a recovery record: N% of the archive's size"),
            std::string::npos);
  EXPECT_NE(o.err.find("\n                   settings.ini asks for one\n"), std::string::npos);
  EXPECT_EQ(o.err.find("supermax"), std::string::npos);
  // Only the encryption this build opens: libarchive decrypts no 7-Zip or RAR.
  EXPECT_NE(o.err.find("\n                   password of an encrypted archive (.kav, zip), asked "
                       "for if not given\n"),
            std::string::npos);
  EXPECT_EQ(o.err.find("7z"), std::string::npos);
  EXPECT_EQ(o.err.find("rar5"), std::string::npos);
  EXPECT_TRUE(o.out.empty());
}

struct Refusal {
  std::vector<std::string> args;
  int code;
  std::string message;  // the line before the usage; "" for none
  bool usage;
};

TEST_F(CliTest, RefusedCommandLines) {
  const std::string rr = "-rr takes a percentage from 1 to 100 (or 0 for none)\n";
  const std::string threads = "-T takes a number of threads from 1 to 1024\n";
  const std::string memory_form =
      ": -M takes a whole number of MiB, or one with K, M or G after it (as -M512 or -M2G)\n";
  const std::string block_form =
      ": -B takes a whole number of MiB, or one with K, M or G after it (as -B512 or -B2G)\n";
  const std::string filters =
      "unknown filter mp3 (auto, none, x86, x64, x64pe, arm64, armt, arm, wav, bmp, float, utf16, "
      "riscv)\n";
  const std::vector<Refusal> cases = {
      {{"-h"}, 1, "", true},
      {{"--help"}, 1, "", true},
      {{"filter", "x"}, 1, "", true},
      {{"x", "y"}, 1, "", true},
      {{"c", "-fast"}, 1, "", true},
      {{"c", "-fast", "-Q", "in"}, 1, "unknown option -Q\n", true},
      // -B reads its size as -M does.
      {{"c", "-fast", "-B0", "in"}, 1, "-B0: less than 1 MiB, the least -B takes\n", true},
      {{"c", "-fast", "-B512K", "in"}, 1, "-B512K: less than 1 MiB, the least -B takes\n", true},
      {{"c", "-fast", "-B1.5", "in"}, 1, ("-B1.5: not a whole number" + block_form), true},
      {{"c", "-fast", "-B2GG", "in"}, 1, ("-B2GG: GG is not a unit" + block_form), true},
      {{"c", "-fast", "-B262145G", "in"}, 1,
       "-B262145G: more memory than this machine can address\n", true},
      // -M: the word and what is wrong with it.
      {{"c", "-fast", "-M0", "in"}, 1, "-M0: less than 1 MiB, the least -M takes\n", true},
      {{"c", "-fast", "-M1023K", "in"}, 1, "-M1023K: less than 1 MiB, the least -M takes\n", true},
      {{"t", "-M99999999999999999", "a.kav"}, 1,
       "-M99999999999999999: more memory than this machine can address\n", true},
      {{"t", "-M99999999999999999999", "a.kav"}, 1,
       "-M99999999999999999999: more memory than this machine can address\n", true},
      // 2^34 GiB is 2^64 bytes, one past the largest count of bytes; a
      // GiB less is still 16 EiB, and past 2^48 bytes no address reaches.
      {{"t", "-M17179869184G", "a.kav"}, 1,
       "-M17179869184G: more memory than this machine can address\n", true},
      {{"t", "-M17179869183G", "a.kav"}, 1,
       "-M17179869183G: more memory than this machine can address\n", true},
      {{"t", "-M262145G", "a.kav"}, 1, "-M262145G: more memory than this machine can address\n",
       true},
      {{"c", "-fast", "-M1x", "in"}, 1, ("-M1x: x is not a unit" + memory_form), true},
      {{"c", "-fast", "-M2GG", "in"}, 1, ("-M2GG: GG is not a unit" + memory_form), true},
      {{"c", "-fast", "-M1.5G", "in"}, 1, ("-M1.5G: not a whole number" + memory_form),
       true},
      {{"c", "-fast", "-MG", "in"}, 1, ("-MG: not a memory size" + memory_form), true},
      {{"c", "-fast", "-M-2", "in"}, 1, ("-M-2: not a memory size" + memory_form), true},
      {{"c", "-fast", "-T0", "in"}, 1, threads.c_str(), true},
      {{"c", "-fast", "-T-2", "in"}, 1, threads.c_str(), true},
      // Refused before any thread starts, not after minutes of starting them.
      {{"c", "-fast", "-T1025", "in"}, 1, threads.c_str(), true},
      {{"c", "-fast", "-T100000", "in"}, 1, threads.c_str(), true},
      {{"d", "-T99999999999999999999999", "a.kav"}, 1, threads.c_str(), true},
      {{"c", "-fast", "-B", "in"}, 1, "unknown option -B\n", true},
      {{"c", "-fast", "-filter=mp3", "in"}, 1, filters.c_str(), true},
      {{"c", "-filter=", "f"}, 1, "unknown filter  (auto, none,", true},
      {{"c", "-fast", "-rr=101", "in"}, 1, rr.c_str(), true},
      {{"c", "-fast", "-rr=-1", "in"}, 1, rr.c_str(), true},
      {{"c", "-fast", "-rr=5x", "in"}, 1, rr.c_str(), true},
      {{"c", "-fast", "-rr=", "in"}, 1, rr.c_str(), true},
      {{"c", "-codec=nope", "in"}, 1, "unknown codec nope\n", true},
      {{"d", "-codec=nope", "a.kav"}, 1, "unknown codec nope\n", true},
      {{"-d", "x"}, 1, "the filter takes no files (x): it reads standard input\n", true},
      {{"-fast", "-so", "x"}, 1, "the filter takes no files (x): it reads standard input\n", true},
      {{"t", "-so", "a.kav"}, 1, "-si is for c, and -so for d\n", false},
      {{"d", "-si", "a.kav"}, 1, "-si is for c, and -so for d\n", false},
      {{"c", "-fast", "-si", "a", "b.kav"}, 1,
       "-si compresses standard input: name the archive only (- for standard output)\n", false},
      {{"c", "-fast", "-si=a/../b", "x.kav"}, 1, "-si=a/../b: not a name for a file\n", false},
      {{"c", "-fast", "-si=/etc/x", "x.kav"}, 1, "-si=/etc/x: not a name for a file\n", false},
      {{"b", "-fast"}, 1, "", true},
  };
  for (const Refusal& r : cases) {
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    const Outcome o = Mkav(r.args);
    EXPECT_EQ(o.code, r.code);
    EXPECT_EQ(o.err.rfind(r.message, 0), 0u) << o.err;
    EXPECT_EQ(HasUsage(o.err), r.usage) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
}

// -M reads a size as users write it: a bare number is MiB, and K, M and G,
// with B or iB after them or not, in any case, are 1024-based units. Each
// spelling gives the very archive its bare count of MiB gives, and the
// limits of those archives differ enough to make different archives (a
// text stored in blocks of an eighth of the limit, or coded).
TEST_F(CliTest, MemorySizesTakeUnits) {
  const std::string words = "pear plum fig lime kiwi date ";
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += words.substr(i * 5 % 25, 5) + std::to_string(i % 97);
  WriteFile(dir() / "a.txt", text);
  const auto archive = [&](const std::string& memory) {
    const Outcome c = Mkav({"c", "-fast", "-T1", memory, "a.txt", "x.kav"});
    EXPECT_EQ(c.code, 0) << memory << ": " << c.err;
    return ReadFile(dir() / "x.kav");
  };
  const std::vector<std::string> limits = {"-M1", "-M2", "-M4", "-M2048"};
  std::map<std::string, std::string> made;
  for (const std::string& limit : limits) made[limit] = archive(limit);
  for (size_t i = 1; i < limits.size(); ++i) {
    ASSERT_NE(made[limits[i - 1]], made[limits[i]]) << limits[i - 1] << " and " << limits[i];
  }
  const std::pair<const char*, const char*> spellings[] = {
      {"-M2G", "-M2048"},     {"-M2g", "-M2048"},    {"-M2GB", "-M2048"}, {"-M2gib", "-M2048"},
      {"-M2GiB", "-M2048"},   {"-M2048M", "-M2048"}, {"-M2048MiB", "-M2048"},
      {"-M2097152k", "-M2048"}, {"-M2mb", "-M2"},  {"-M2048KB", "-M2"}, {"-M1024K", "-M1"},
      {"-M4096KiB", "-M4"},   {"-M0004", "-M4"},
  };
  for (const auto& [spelling, mib] : spellings) {
    EXPECT_TRUE(archive(spelling) == made[mib]) << spelling << " is not read as " << mib;
  }
}

// -B reads its size as -M does: -B2G is a block of 2 GiB, the archive of
// -B2048, not that of -B2, and -B1024K that of -B1.
TEST_F(CliTest, BlockSizesTakeUnits) {
  WriteFile(dir() / "a.bin", std::string(5 << 19, 'x'));  // 2.5 MiB
  const auto archive = [&](const std::string& block) {
    const Outcome c = Mkav({"c", "-codec=store", "-T1", block, "a.bin", "x.kav"});
    EXPECT_EQ(c.code, 0) << block << ": " << c.err;
    return ReadFile(dir() / "x.kav");
  };
  const std::string one = archive("-B1");
  const std::string two = archive("-B2");
  const std::string whole = archive("-B2048");
  ASSERT_NE(one, two);
  ASSERT_NE(two, whole);
  EXPECT_TRUE(archive("-B2G") == whole);
  EXPECT_TRUE(archive("-B2g") == whole);
  EXPECT_TRUE(archive("-B2048MiB") == whole);
  EXPECT_TRUE(archive("-B1024K") == one);
  EXPECT_TRUE(archive("-B2M") == two);
}

TEST_F(CliTest, OptionsAtTheEdgesOfTheirRangesParse) {
  // Each passes the parser; the archive then fails only because nothing
  // named "in" exists.
  for (const char* option : {"-rr=0%", "-rr=0", "-T1024", "-T1", "-M1", "-M1024K", "-M262144G",
                             "-B1", "-B1024K", "-B262144G"}) {
    const Outcome o = Mkav({"c", "-fast", option, "in", "a.kav"});
    EXPECT_EQ(o.code, 2) << o.err;
    EXPECT_EQ(o.err, "cannot find in\n");
  }
}

TEST_F(CliTest, NoArgumentsOnATerminalPrintsTheUsage) {
  PtySession session({}, dir());
  const Outcome o = session.Finish();
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("Marvane KAV 1.1.5 (format 1)"), std::string::npos);
}

TEST_F(CliTest, DataIsNeverWrittenToATerminal) {
  {
    PtySession session({"-fast"}, dir());
    const Outcome o = session.Finish();
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.out.find("standard output is a terminal: the filter writes data there"),
              std::string::npos);
  }
  MakeTree("dir");
  PtySession session({"c", "-fast", "dir", "-"}, dir());
  const Outcome o = session.Finish();
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("standard output is a terminal: an archive is not written there"),
            std::string::npos);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
