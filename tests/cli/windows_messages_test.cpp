// Paths and reasons in mkav.exe's messages. On Windows '\' separates
// folders and no name holds it, so a path is shown as the user wrote it,
// and a path the program makes is shown with '\' too; control characters
// are still escaped. A failure of the system is told in the system's own
// words, asked here of wine through tests/cli/wine_helper.cpp
// (KAV_WINE_HELPER).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace kavtest {
namespace {

namespace fs = std::filesystem;

// Win32 errors, named as the system names them.
constexpr unsigned kPathNotFound = 3;
constexpr unsigned kAccessDenied = 5;
constexpr unsigned kSharingViolation = 32;
constexpr unsigned kDirectoryInvalid = 267;

std::string Helper() {
  const char* helper = std::getenv("KAV_WINE_HELPER");
  return helper != nullptr ? helper : "";
}

// Messages with the line ends of Windows text read as line feeds.
std::string Lf(std::string text) {
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

// The name under wine of the Linux path `path`: on drive Z:, Linux's root,
// with '\' separators.
std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.lexically_normal().string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

TEST_F(CliTest, WindowsPathsInMessagesKeepTheirBackslashes) {
  if (!UnderWine()) GTEST_SKIP() << "KAV_MKAV_EXE names no Windows program";
  fs::create_directories(dir() / "folder");
  const std::string missing = WindowsPath(dir() / "missing" / "b.kav");
  const std::string folder = WindowsPath(dir() / "folder");
  const std::string gone = WindowsPath(dir() / "gone");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_begins;  // its start: lines end in CR LF on Windows
  };
  const std::vector<Case> cases = {
      {{"l", missing}, 2, missing + ": cannot read it: "},
      {{"t", folder}, 2, folder + ": cannot read it: it is a folder"},
      {{"c", gone, "x.kav"}, 2, "cannot find " + gone},
      // Escapes still tell control characters apart.
      {{"l", folder + "\\a\tb.kav"}, 2, folder + "\\a\\tb.kav: cannot read it: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0] + " " + k.args[1]);
    const Outcome o = Mkav(k.args);
    EXPECT_EQ(o.code, k.code);
    EXPECT_EQ(o.err.substr(0, k.err_begins.size()), k.err_begins) << o.err;
  }
}

// The system's text for the Win32 error `code` as wine's FormatMessageW
// gives it, as messages end it: without its line end and closing period.
std::string SystemWords(unsigned code, const fs::path& folder) {
  std::string text = RunShell("wine \"$KAV_WINE_HELPER\" message " + std::to_string(code), folder).out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// A file that another Windows program holds open without sharing it, until
// the object goes: the helper keeps it open while its standard input stays
// open.
class HeldFile {
 public:
  HeldFile(const fs::path& folder, const std::string& name) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0 || dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
      close(in[1]);
      close(out[0]);
      const std::string helper = Helper();
      execlp("wine", "wine", helper.c_str(), "hold", name.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    release_ = in[1];
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    held_ = line.rfind("held", 0) == 0;
  }
  ~HeldFile() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return held_; }

 private:
  int pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

class SystemWordsTest : public CliTest {
 protected:
  void SetUp() override {
    if (!UnderWine()) GTEST_SKIP() << "KAV_MKAV_EXE names no Windows program";
    ASSERT_FALSE(Helper().empty()) << "KAV_WINE_HELPER names no helper";
    WriteFile(dir() / "in.txt", "words to keep\n");
    WriteFile(dir() / "file.txt", "a file, not a folder\n");
    ASSERT_EQ(Mkav({"c", "-fast", "in.txt", "a.kav"}).code, 0);
  }

  Outcome Run(const std::vector<std::string>& args) {
    Outcome o = Mkav(args);
    o.out = Lf(o.out);
    o.err = Lf(o.err);
    return o;
  }

  std::string Words(unsigned code) { return SystemWords(code, dir()); }
};

// What the system refuses is told with the whole path, '\' only, and the
// system's words: a folder that is not there, an archive another program
// holds, an input another program holds, a target below a file.
TEST_F(SystemWordsTest, FailuresNameThePathAndTheSystemsWords) {
  const std::string folder = WindowsPath(dir());
  struct Case {
    std::string what;
    std::string held;  // a file another program holds meanwhile, or none
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"a missing folder", "", {"c", "in.txt", "missing\\out.kav"}, 2,
       "cannot write " + folder + "\\missing\\out.kav: " + Words(kPathNotFound) + "\n"},
      {"a held archive", "a.kav", {"c", "-f", "in.txt", "a.kav"}, 2,
       "a.kav: cannot write " + folder + "\\a.kav: " + Words(kAccessDenied) + "\n"},
      {"a held input", "in.txt", {"c", "in.txt", "b.kav"}, 3,
       "compression failed: cannot read " + folder + "\\in.txt: " + Words(kSharingViolation) + "\n"},
      {"a target below a file", "", {"d", "a.kav", "file.txt\\sub"}, 3,
       "a.kav: cannot write in " + folder + "\\file.txt\\sub: " + Words(kDirectoryInvalid) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<HeldFile> held;
    if (!c.held.empty()) {
      held = std::make_unique<HeldFile>(dir(), c.held);
      ASSERT_TRUE(held->held());
    }
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.err.find('/'), std::string::npos) << o.err;
  }
}

// A file that -f would replace is held by another program: the extraction
// says which and why, and where the file it placed before stays.
TEST_F(SystemWordsTest, AFileHeldByAnotherProgramIsNotReplaced) {
  WriteFile(dir() / "second.txt", "more words\n");
  ASSERT_EQ(Mkav({"c", "-fast", "-f", "in.txt", "second.txt", "two.kav"}).code, 0);
  fs::create_directories(dir() / "out");
  WriteFile(dir() / "out" / "second.txt", "old words\n");
  const HeldFile held(dir() / "out", "second.txt");
  ASSERT_TRUE(held.held());
  const Outcome d = Run({"d", "-f", "two.kav", "out"});
  EXPECT_EQ(d.code, 3);
  EXPECT_EQ(d.err, "two.kav: cannot replace second.txt: " + Words(kSharingViolation) + "\n" +
                       "  1 file stays in " + WindowsPath(dir() / "out") + "\n");
}

// The repaired archive's default name is made beside the damaged one, in
// the form Windows writes.
TEST_F(SystemWordsTest, RepairNamesItsArchiveWithBackslashes) {
  WriteFile(dir() / "data.bin", std::string(200000, 'd'));
  ASSERT_EQ(Mkav({"c", "-fast", "-rr", "-codec=store", "data.bin", "r.kav"}).code, 0);
  {
    std::fstream f(dir() / "r.kav", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    f.write("\x00\xff\x00\xff", 4);
  }
  const Outcome r = Run({"repair", WindowsPath(dir() / "r.kav")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(": wrote " + WindowsPath(dir() / "r.repaired.kav") + " (with a new recovery "
                       "record)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kavtest
