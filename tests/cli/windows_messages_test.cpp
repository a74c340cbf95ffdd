// Paths in mkav.exe's messages. On Windows '\' separates folders and no
// name holds it, so a path is shown as the user wrote it; control
// characters are still escaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace kavtest {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace kavtest
