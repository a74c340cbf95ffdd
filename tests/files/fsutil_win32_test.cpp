// Windows paths: every file-system call takes the whole path in the
// extended form; names inside the engine are UTF-8 with '/', and messages
// show paths as Windows writes them.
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

// Messages show a path as Windows writes it: '\' throughout and no
// extended-length prefix, also where the path was built with '/'.
TEST(PathConversionWin32, ShownNamesUseBackslashes) {
  struct Case {
    std::wstring path;
    std::string shown;
  };
  const Case cases[] = {
      {L"\\\\?\\C:\\a\\b", "C:\\a\\b"},
      {L"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"},
      {L"C:/a/b", "C:\\a\\b"},
      {L"D:\\win\\x/out/name.txt", "D:\\win\\x\\out\\name.txt"},
      {L"a/b\\c", "a\\b\\c"},
      {L"\x0414\x0430/\x6570.kav", "\xD0\x94\xD0\xB0\\\xE6\x95\xB0.kav"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownName(fs::path(c.path)), c.shown);
  EXPECT_EQ(FullName(fs::path(L"dir/file")), ShownName(fs::current_path() / L"dir\\file"));
}

}  // namespace
}  // namespace mkav
