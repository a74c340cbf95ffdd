/*
 * Pins how an archive's path becomes the path of its converted file and the name of its extraction
 * folder. The functions take the separators as an argument and work on wide and narrow strings
 * alike, so one table of cases runs with both Windows separators and another with '/' alone. Each
 * row goes through both functions, since they treat the same suffix differently. The last test
 * fixes the suffix tables themselves, contents and order.
 */
#include "gui/shellmenu.h"

#include <gtest/gtest.h>

namespace KAV_TEST_FILE_SCOPE {
namespace {

// Either character ends a component, even mixed in one path, as in the pkg.nupkg case.
constexpr wchar_t kWindows[] = L"\\/";

TEST(ShellMenu, ConvertedPathsAndExtractionFolders) {
  struct Case {
    std::wstring archive;
    std::wstring converted;
    std::wstring folder;
  };
  // photos.tar.gz loses "gz" as compression, then "tar" as an archive suffix. a.tar.zip loses only
  // "zip": it matches no compression suffix, and the archive table is used once. A folder name
  // with nothing to strip gains " files", so it differs from the archive's own name. The native
  // suffixes are stripped for the folder but kept for the conversion, hence b.kav.kav beside b.
  const Case cases[] = {
      {L"C:\\data\\photos.tar.gz", L"C:\\data\\photos.kav", L"photos"},
      {L"C:\\data\\photos.TGZ", L"C:\\data\\photos.kav", L"photos"},
      {L"x.gz", L"x.kav", L"x"},
      {L".gz", L".gz.kav", L".gz files"},  // a suffix needs something before it
      {L"a.gz.gz", L"a.gz.kav", L"a.gz"},  // one suffix per table, compression first
      {L"a.tar.zip", L"a.tar.kav", L"a.tar"},
      {L"report.dat", L"report.dat.kav", L"report.dat files"},
      {L"notes", L"notes.kav", L"notes files"},
      {L"b.kav", L"b.kav.kav", L"b"},
      {L"b.MKAV", L"b.MKAV.kav", L"b"},
      {L"a.tar.kav", L"a.tar.kav.kav", L"a.tar"},
      {L".kav", L".kav.kav", L".kav files"},
      {L"C:/mixed\\dir/pkg.nupkg", L"C:/mixed\\dir/pkg.kav", L"pkg"},
      {L"C:\\x\\dir\\\\", L"C:\\x\\dir\\\\dir.kav", L"dir files"},
      {L"x.z\u0456p", L"x.z\u0456p.kav", L"x.z\u0456p files"},  // a Cyrillic look-alike letter
      {L"X.\u212Aav", L"X.\u212Aav.kav", L"X.\u212Aav files"},  // the Kelvin sign is no K
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellmenu::ConvertedPath(c.archive, kWindows), c.converted);
    EXPECT_EQ(shellmenu::ExtractFolderName(c.archive, kWindows), c.folder);
  }
}

TEST(ShellMenu, LastComponentIgnoresTrailingSeparators) {
  EXPECT_EQ(shellmenu::BaseName(std::wstring(L"C:\\x\\dir\\"), kWindows), L"dir");
  EXPECT_EQ(shellmenu::BaseName(std::wstring(L"C:\\x\\dir\\\\/"), kWindows), L"dir");
  // A separator alone stays after the trailing ones are removed, and what
  // follows it is empty.
  EXPECT_EQ(shellmenu::BaseName(std::wstring(L"\\"), kWindows), L"");
  EXPECT_EQ(shellmenu::BaseName(std::wstring(L"plain"), kWindows), L"plain");
}

// The graphical program's form: UTF-8 names, '/' the only separator.
TEST(ShellMenu, NarrowFormWithSlashOnly) {
  struct Case {
    std::string archive, converted, folder;
  };
  // The bytes D1 96 are the Cyrillic letter of the wide cases in UTF-8; here too it must not match
  // the "i" of "zip".
  const Case cases[] = {
      {"/data/photos.tar.gz", "/data/photos.kav", "photos"},
      {"/data/Fotos.TAR.XZ", "/data/Fotos.kav", "Fotos"},
      {"/data/a\\b.zip", "/data/a\\b.kav", "a\\b"},  // '\' is part of the name
      {"/data/caf\xC3\xA9.7z", "/data/caf\xC3\xA9.kav", "caf\xC3\xA9"},
      {"/data/x.z\xD1\x96p", "/data/x.z\xD1\x96p.kav", "x.z\xD1\x96p files"},
      {"/data/b.Kav", "/data/b.Kav.kav", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellmenu::ConvertedPath(c.archive, "/"), c.converted);
    EXPECT_EQ(shellmenu::ExtractFolderName(c.archive, "/"), c.folder);
  }
  EXPECT_EQ(shellmenu::BaseName(std::string("/data/dir//"), "/"), "dir");
  EXPECT_EQ(shellmenu::BaseName(std::string("/"), "/"), "");
}

TEST(ShellMenu, SuffixTablesInSearchOrder) {
  const std::wstring compression[] = {L"gz", L"bz2", L"xz", L"lzma", L"zst", L"z", L"lz"};
  const std::wstring archives[] = {L"zip", L"7z",  L"rar", L"tar", L"tgz", L"tbz", L"tbz2",
                                   L"txz", L"tzst", L"cab", L"iso", L"cpio", L"lzh", L"lha",
                                   L"jar", L"war", L"ear", L"apk", L"nupkg"};
  // The loops below index both tables with one counter, so a length mismatch has to end the test
  // before they run.
  ASSERT_EQ(std::size(shellmenu::kCompressionExtensions), std::size(compression));
  ASSERT_EQ(std::size(shellmenu::kArchiveExtensions), std::size(archives));
  for (std::size_t i = 0; i < std::size(compression); ++i) EXPECT_EQ(shellmenu::kCompressionExtensions[i], compression[i]);
  for (std::size_t i = 0; i < std::size(archives); ++i) EXPECT_EQ(shellmenu::kArchiveExtensions[i], archives[i]);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
