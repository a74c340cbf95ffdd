// Foreign archives from the command line: listing, testing and extracting
// a zip and a tar.gz, passwords of an encrypted zip, and convert with its
// result lines and refusals.
#include <gtest/gtest.h>

#include "tests/cli/cli_fixture.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace {

class ForeignTest : public CliTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir() / "pkg" / "sub");
    WriteFile(dir() / "pkg" / "a.txt", "alpha\n");
    WriteFile(dir() / "pkg" / "sub" / "b.txt", std::string(5000, 'b'));
    ASSERT_EQ(Shell("zip -qr pkg.zip pkg && tar czf pkg.tar.gz pkg").code, 0);
  }
};

TEST_F(ForeignTest, ListTestExtract) {
  const Outcome l = Mkav({"l", "pkg.zip"});
  EXPECT_EQ(l.code, 0) << l.err;
  const auto lines = Lines(l.out);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", 2 files, 2 folders, 5006 bytes"), std::string::npos) << l.out;
  EXPECT_EQ(lines[0].rfind("pkg.zip: ", 0), 0u);
  EXPECT_NE(l.out.find("\n          5000  pkg/sub/b.txt\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("\n                pkg/sub/\n"), std::string::npos) << l.out;

  const Outcome t = Mkav({"t", "pkg.tar.gz"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find(", gzip): 2 files, 5006 bytes read, all OK in "), std::string::npos) << t.out;

  const Outcome d = Mkav({"d", "pkg.zip", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_NE(d.out.find("): 2 files, 5006 bytes extracted in "), std::string::npos) << d.out;
  EXPECT_EQ(ReadFile(dir() / "out" / "pkg" / "sub" / "b.txt"), std::string(5000, 'b'));
  const Outcome so = Mkav({"d", "-so", "pkg.zip"});
  EXPECT_EQ(so.code, 3);
  EXPECT_NE(so.err.find("pkg.zip: it holds 2 files: -so writes"), std::string::npos) << so.err;
}

TEST_F(ForeignTest, EncryptedZipNeedsItsPassword) {
  ASSERT_EQ(Shell("zip -q -P hunter2 enc.zip pkg/a.txt").code, 0);
  // The listing needs no password; reading the data does.
  EXPECT_EQ(Mkav({"l", "enc.zip"}).code, 0);
  const Outcome t = Mkav({"t", "enc.zip"});
  EXPECT_EQ(t.code, 3);
  EXPECT_EQ(t.err, "enc.zip: the archive is encrypted: it needs a password (give it with "
                   "-p<password>)\n");
  EXPECT_EQ(Mkav({"t", "-pnope", "enc.zip"}).err, "enc.zip: wrong password\n");
  const Outcome d = Mkav({"d", "-phunter2", "enc.zip", "out"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(ReadFile(dir() / "out" / "pkg" / "a.txt"), "alpha\n");
}

// An archive whose entries are not all read gives a partial result: the
// summary says how many entries were left out and the exit code is 3.
TEST_F(ForeignTest, SkippedEntriesMakeAPartialResult) {
  ASSERT_EQ(Shell("python3 -c \"import tarfile\n"
                  "with tarfile.open('evil.tar', 'w') as t:\n"
                  "    t.add('pkg/a.txt', arcname='../evil')\n"
                  "    t.add('pkg/a.txt', arcname='good.txt')\"")
                .code,
            0);
  const Outcome t = Mkav({"t", "evil.tar"});
  EXPECT_EQ(t.code, 3);
  EXPECT_NE(t.out.find("): 1 files, 6 bytes read, 1 entry skipped in "), std::string::npos) << t.out;
  EXPECT_NE(t.err.find("  skipped ../evil"), std::string::npos) << t.err;

  const Outcome d = Mkav({"d", "evil.tar", "out"});
  EXPECT_EQ(d.code, 3);
  EXPECT_NE(d.out.find(" bytes extracted, 1 entry skipped in "), std::string::npos) << d.out;
  EXPECT_EQ(ReadFile(dir() / "out" / "good.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(dir() / "evil"));

  const Outcome c = Mkav({"convert", "-fast", "evil.tar", "pkg.zip"});
  EXPECT_EQ(c.code, 3);
  const auto lines = Lines(c.out);
  ASSERT_EQ(lines.size(), 3u) << c.out;
  EXPECT_NE(lines[0].find(", checked, 1 entry skipped"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[2], "2 of 2 archives converted");
}

TEST_F(ForeignTest, ConvertChecksAndCounts) {
  WriteFile(dir() / "notes.txt", "not an archive\n");
  const Outcome c = Mkav({"convert", "-fast", "pkg.zip", "notes.txt"});
  EXPECT_EQ(c.code, 3);
  const auto lines = Lines(c.out);
  ASSERT_EQ(lines.size(), 2u) << c.out;
  EXPECT_EQ(lines[0].rfind("pkg.zip (", 0), 0u);
  EXPECT_NE(lines[0].find(", 2 files, 5006 bytes) -> pkg.kav: "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 9), ", checked");
  EXPECT_EQ(lines[1], "1 of 2 archives converted");
  EXPECT_EQ(c.err.rfind("notes.txt: cannot read it (damaged, or not an archive Marvane KAV reads)",
                        0),
            0u)
      << c.err;
  ASSERT_EQ(Mkav({"d", "pkg.kav", "out"}).code, 0);
  // zip keeps times in two-second steps: only the contents are compared.
  EXPECT_EQ(ReadFile(dir() / "out" / "pkg" / "sub" / "b.txt"), std::string(5000, 'b'));

  const Outcome again = Mkav({"convert", "-fast", "pkg.zip", "pkg.kav"});
  EXPECT_EQ(again.code, 3);
  EXPECT_EQ(again.err, "pkg.zip: pkg.kav already exists (use -f to replace it)\n"
                       "pkg.kav: already an Marvane KAV archive\n");
  EXPECT_EQ(again.out, "0 of 2 archives converted\n");
  const Outcome forced = Mkav({"convert", "-fast", "-f", "pkg.zip", "pkg.tar.gz"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(forced.out.find("\n2 of 2 archives converted, all checked\n"), std::string::npos);
}

}  // namespace
}  // namespace kavtest
