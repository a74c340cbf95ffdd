// Windows paths: every file-system call takes the whole path in the
// extended form, and messages name it in UTF-8 with '/'.
#include "core/files/fsutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace mkav {
namespace {

namespace fs = std::filesystem;

TEST(PathConversionWin32, ExtendedPathIsWholeAndNamedWithSlashes) {
  struct Case {
    std::wstring path;
    std::wstring extended;
    std::string name;  // Utf8Name of the extended path
  };
  const Case cases[] = {
      {L"C:\\a\\b", L"\\\\?\\C:\\a\\b", "C:/a/b"},
      {L"C:/a/./b/../c", L"\\\\?\\C:\\a\\c", "C:/a/c"},
      {L"C:\\a\\", L"\\\\?\\C:\\a", "C:/a"},
      {L"C:\\", L"\\\\?\\C:\\", "C:/"},
      {L"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x", "//server/share/x"},
      {L"\\\\?\\C:\\kept\\as\\is", L"\\\\?\\C:\\kept\\as\\is", "C:/kept/as/is"},
      {L"dir/file", L"\\\\?\\" + (fs::current_path() / L"dir\\file").native(),
       Utf8Name(fs::current_path() / L"dir/file")},
      {L"", L"", ""},
  };
  for (const Case& c : cases) {
    const fs::path extended = ExtendedPath(fs::path(c.path));
    EXPECT_EQ(extended.native(), c.extended) << c.name;
    EXPECT_EQ(Utf8Name(extended), c.name);
  }
  // '\' separates here: it never stays in a name.
  EXPECT_EQ(Utf8Name(PathFromUtf8("a\\b")), "a/b");
}

}  // namespace
}  // namespace mkav
