// Pipes: tar's external compressor, the filter on standard input and
// output, -si and -so with their refusals, and archives read from standard
// input. Standard output must carry nothing but data.
#include <gtest/gtest.h>

#include "tests/cli/cli_fixture.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

std::string Sample(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(CliTest, TarRoundTripThroughTheFilter) {
  MakeTree("dir");
  const std::string level = BuiltLevel();
  const Outcome c = Shell("tar -I \"$MKAV " + level + "\" -cf t.tar.kav dir");
  ASSERT_EQ(c.code, 0) << c.err;
  fs::create_directories(dir() / "x");
  const Outcome x = Shell("cd x && tar -I \"$MKAV\" -xf ../t.tar.kav");
  ASSERT_EQ(x.code, 0) << x.err;
  // tar keeps whole seconds only.
  EXPECT_EQ(CompareTrees(dir() / "dir", dir() / "x" / "dir", false), "");
}

TEST_F(CliTest, FilterCompressesAndDecompressesStandardStreams) {
  const std::string level = BuiltLevel();
  const std::string data = Sample(SampleSource()).substr(0, 300000);
  WriteFile(dir() / "f", data);
  const Outcome c = Mkav({level}, (dir() / "f").string());
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.err, "");  // the progress lines went to the null device
  EXPECT_EQ(c.out.substr(0, 4), "MKAV");
  WriteFile(dir() / "f.kav", c.out);
  const Outcome d = Mkav({"-d"}, (dir() / "f.kav").string());
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out, data);
  // A file that is not an archive fails, and nothing reaches the output.
  const Outcome bad = Mkav({"-d"}, (dir() / "f").string());
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(bad.out, "");
}

TEST_F(CliTest, ReaderThatGoesAwayFailsCleanly) {
  const Bytes random = SampleRandom(3 << 20, 5);
  WriteFile(dir() / "big", Sample(random));
  ASSERT_EQ(Mkav({"c", "-fast", "-codec=store", "-si", "big.kav"}, (dir() / "big").string()).code,
            0);
  const Outcome o =
      Shell("(TMPDIR=\"$PWD/tmp\" \"$MKAV\" -d < big.kav; echo $? > code) | head -c 1 > /dev/null");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(ReadFile(dir() / "code"), "3\n");
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(CliTest, StandardInputAsOneFile) {
  const std::string data = Sample(SampleText()).substr(0, 80000);
  WriteFile(dir() / "in", data);
  const Outcome c = Mkav({"c", "-fast", "-si", "x.kav"}, (dir() / "in").string());
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("] Compressing standard input\n"), std::string::npos);
  const Outcome l = Mkav({"l", "x.kav"});
  EXPECT_NE(l.out.find("         80000  text        x\n"), std::string::npos) << l.out;
  const Outcome so = Mkav({"d", "-so", "x.kav"});
  ASSERT_EQ(so.code, 0) << so.err;
  EXPECT_EQ(so.out, data);
  EXPECT_EQ(so.err.rfind("x.kav: ", 0), 0u);  // the summary went to standard error

  // Named by -si=, and "stdin" when the archive goes to standard output.
  ASSERT_EQ(Mkav({"c", "-fast", "-si=notes.txt", "y.kav"}, (dir() / "in").string()).code, 0);
  EXPECT_NE(Mkav({"l", "y.kav"}).out.find("  notes.txt\n"), std::string::npos);
  const Outcome piped = Mkav({"c", "-fast", "-si", "-"}, (dir() / "in").string());
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out.substr(0, 4), "MKAV");
  EXPECT_NE(piped.err.find("] Wrote standard output\n"), std::string::npos) << piped.err;
  WriteFile(dir() / "piped.kav", piped.out);
  const Outcome listed = Mkav({"l", "-"}, (dir() / "piped.kav").string());
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out.rfind("stdin:\n", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("  stdin\n"), std::string::npos) << listed.out;

  // An empty standard input is one empty file.
  WriteFile(dir() / "nothing", "");
  ASSERT_EQ(Mkav({"c", "-fast", "-si", "e.kav"}, (dir() / "nothing").string()).code, 0);
  EXPECT_NE(Mkav({"l", "e.kav"}).out.find("  1 file, 0 folders, 0 bytes"), std::string::npos);
}

TEST_F(CliTest, ArchiveToStandardOutputAndBack) {
  MakeTree("dir");
  const Outcome c = Mkav({"c", "-fast", "dir", "-"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.err.find("(*)=---"), std::string::npos);
  WriteFile(dir() / "a.kav", c.out);
  const Outcome t = Mkav({"t", "-"}, (dir() / "a.kav").string());
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out.rfind("stdin: ", 0), 0u) << t.out;
  const Outcome d = Mkav({"d", "-", "out"}, (dir() / "a.kav").string());
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(CompareTrees(dir() / "dir", dir() / "out" / "dir"), "");
  // -so writes one file only.
  const Outcome so = Mkav({"d", "-so", "a.kav"});
  EXPECT_EQ(so.code, 2);
  EXPECT_EQ(so.out, "");
  EXPECT_NE(so.err.find("a.kav: it holds 5 files: -so writes an archive of one file (for a folder, "
                        "pipe a tar through mkav)\n"),
            std::string::npos)
      << so.err;
  EXPECT_EQ(Mkav({"d", "-so", "a.kav", "more"}).code, 1);
}

// A damaged archive read from standard input: the advice never names the
// temporary copy of the input, which is gone when the command ends.
TEST_F(CliTest, AdviceForAnArchiveFromStandardInputNamesNoTemporaryFile) {
  MakeTree("dir");
  ASSERT_EQ(Mkav({"c", "-fast", "dir", "plain.kav"}).code, 0);
  ASSERT_EQ(Mkav({"c", "-fast", "-rr=10", "dir", "rr.kav"}).code, 0);
  const std::string plain = ReadFile(dir() / "plain.kav");
  std::string block = ReadFile(dir() / "rr.kav");
  block[plain.size() / 2] = static_cast<char>(block[plain.size() / 2] ^ 1);
  // Both copies of the tables: nothing can be listed.
  std::string tables = block;
  tables[10] = static_cast<char>(tables[10] ^ 1);
  tables[plain.size() - 20] = static_cast<char>(tables[plain.size() - 20] ^ 1);
  WriteFile(dir() / "block.kav", block);
  WriteFile(dir() / "tables.kav", tables);
  const std::string advice = "save the input to a file and repair that with mkav repair\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
  };
  const Case cases[] = {
      {{"t", "-"}, "block.kav", 3},
      {{"d", "-", "out"}, "block.kav", 3},
      {{"l", "-"}, "tables.kav", 3},
      {{"t", "-"}, "tables.kav", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.input);
    const Outcome o = Mkav(c.args, (dir() / c.input).string());
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err.rfind("stdin: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(advice), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(tmp().string()), std::string::npos) << o.err;
  }
}

TEST_F(CliTest, TerminalIsRefusedAsStandardInput) {
  PtySession session({"l", "-"}, dir());
  const Outcome o = session.Finish();
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("standard input is a terminal: pipe or redirect the data into mkav"),
            std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
