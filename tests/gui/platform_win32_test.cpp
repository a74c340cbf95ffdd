// The Windows platform services of the graphical program: text conversion,
// the dialogs' filter text, file facts, the list file and the registry
// store of the file association (on a key of its own, never the user's
// association).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/files/fsutil.h"
#include "gui/file_association_win32.h"
#include "gui/large_pages.h"
#include "gui/platform_win32.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A fresh folder below the system's temporary folder, made the temporary
// folder of this process (TMP) while it lives, and removed after.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    path_ = fs::path(base) / ("kav-gui-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(path_);
    fs::create_directories(path_);
    saved_ = _wgetenv(L"TMP") != nullptr ? _wgetenv(L"TMP") : L"";
    SetEnvironmentVariableW(L"TMP", (path_.wstring() + L"\\").c_str());
  }
  ~TempFolder() {
    SetEnvironmentVariableW(L"TMP", saved_.empty() ? nullptr : saved_.c_str());
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::wstring saved_;
};

void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Utf8Path(const fs::path& path) { return plat::Utf8(path.wstring()); }

TEST(Win32Platform, ConversionsStopAtTheFirstNul) {
  EXPECT_EQ(plat::Utf8(std::wstring(L"caf\u00e9\0tail", 9)), "caf\xC3\xA9");
  EXPECT_EQ(plat::Wide(std::string("caf\xC3\xA9\0tail", 10)), L"caf\u00e9");
  EXPECT_EQ(plat::Utf8(L""), "");
  EXPECT_EQ(plat::Wide(""), L"");
}

TEST(Win32Platform, FilterTextHoldsNamesAndPatternsBetweenNuls) {
  EXPECT_EQ(plat::FilterString({}), L"");
  const std::wstring one = plat::FilterString({{"Archives", "*.kav;*.mkav"}});
  EXPECT_EQ(one, std::wstring(L"Archives\0*.kav;*.mkav\0", 22));
  const std::wstring two = plat::FilterString({{"A", "*.a"}, {"All files", "*.*"}});
  EXPECT_EQ(two, std::wstring(L"A\0*.a\0All files\0*.*\0", 20));
  // The string's own terminator closes the list with the second NUL.
  EXPECT_EQ(two.c_str()[two.size()], L'\0');
}

TEST(Win32Platform, FileFacts) {
  TempFolder root;
  const std::string folder = Utf8Path(root.path());
  const std::string file = Utf8Path(root.path() / L"d\u00e9j\u00e0.bin");
  Write(root.path() / L"d\u00e9j\u00e0.bin", "12345");
  struct Case {
    std::string path;
    bool exists, folder, taken;
    mkav::u64 size;
  };
  const Case cases[] = {
      {file, true, false, true, 5},
      {folder, false, true, false, 0},
      {folder + "\\missing", false, false, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::FileExists(c.path), c.exists) << c.path;
    EXPECT_EQ(plat::IsFolder(c.path), c.folder) << c.path;
    EXPECT_EQ(plat::NameTaken(c.path), c.taken) << c.path;
    EXPECT_EQ(plat::IsRegularFile(c.path), c.exists) << c.path;
    EXPECT_EQ(plat::NameFree(c.path), !c.exists && !c.folder) << c.path;
    const plat::Facts facts = plat::GetFacts(c.path);
    EXPECT_EQ(facts.size, c.size) << c.path;
    EXPECT_EQ(facts.modified.size(), c.exists || c.folder ? 16u : 0u) << c.path;
  }
}

TEST(Win32Platform, CreateNewTakesOnlyAFreeName) {
  TempFolder root;
  const std::string path = Utf8Path(root.path() / "x.repaired.kav");
  EXPECT_TRUE(plat::CreateNew(path));
  EXPECT_FALSE(plat::CreateNew(path));
  Write(root.path() / "x.repaired.kav", "kept");
  EXPECT_FALSE(plat::CreateNew(path));
  std::ifstream in(root.path() / "x.repaired.kav", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  EXPECT_EQ(bytes, "kept");
  plat::RemoveFile(path);
  EXPECT_TRUE(plat::NameFree(path));
}

TEST(Win32Platform, ListFileLinesAndDeletion) {
  // How lines split is shared with Linux and tested there; here the file is
  // read whole through the system and the menu's file is deleted.
  TempFolder root;
  const std::pair<std::string, Lines> cases[] = {
      {"C:\\caf\xC3\xA9\\x.kav\r\nD:\\y\n", {"C:\\caf\xC3\xA9\\x.kav", "D:\\y"}},
      {std::string(70000, 'a') + "\nb", {std::string(70000, 'a'), "b"}},  // more than one read
      {"\n\n", {}},
  };
  for (const auto& [bytes, lines] : cases) {
    const fs::path list = root.path() / "kavA1.tmp";
    Write(list, bytes);
    EXPECT_EQ(plat::ReadList(Utf8Path(list)), lines);
    EXPECT_FALSE(fs::exists(list));  // the menu's file, deleted even when empty
  }
  // A file that is not the menu's (another name, or not directly in the
  // temporary folder) is read and left alone; a missing one gives nothing.
  fs::create_directory(root.path() / "sub");
  for (const fs::path& kept : {root.path() / "list.txt", root.path() / "sub" / "kavB2.tmp"}) {
    Write(kept, "x\n");
    EXPECT_EQ(plat::ReadList(Utf8Path(kept)), Lines{"x"}) << kept;
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(plat::ReadList(Utf8Path(root.path() / "kavC3.tmp")), Lines{});
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = towupper(c);
  return text;
}

std::wstring ShortForm(const fs::path& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

// The menu's list file is known by what it is, not by how its path is
// spelt: short names, '/' separators, other letter case, the name as
// Windows' own temporary names have it, a temporary folder longer than
// MAX_PATH.
TEST(Win32Platform, ListFileOfTheMenuIsDeletedHoweverItsPathIsSpelt) {
  TempFolder root;
  struct Case {
    const char* name;
    std::wstring leaf;
    std::function<std::wstring(const fs::path&)> spell;
  };
  const Case cases[] = {
      {"short names", L"kavD4.tmp", ShortForm},
      {"slashes", L"kavD5.tmp",
       [](const fs::path& p) {
         std::wstring text = p.wstring();
         std::replace(text.begin(), text.end(), L'\\', L'/');
         return text;
       }},
      {"other letter case", L"kavD6.tmp", [](const fs::path& p) { return Upper(p.wstring()); }},
      {"Windows' temporary name", L"kavD7.TMP", [](const fs::path& p) { return p.wstring(); }},
  };
  for (const Case& c : cases) {
    const fs::path list = root.path() / c.leaf;
    Write(list, "x\n");
    const std::wstring spelt = c.spell(list);
    ASSERT_FALSE(spelt.empty()) << c.name;
    if (std::string(c.name) == "short names") ASSERT_NE(spelt, list.wstring()) << "no short name to test";
    EXPECT_EQ(plat::ReadList(plat::Utf8(spelt)), Lines{"x"}) << c.name;
    EXPECT_FALSE(fs::exists(list)) << c.name;
  }

  // A temporary folder whose long path is longer than MAX_PATH: the system
  // gives it in its short form (GetTempPathW gives at most MAX_PATH
  // characters), and the list file comes by its long path.
  fs::path deep = root.path();
  while (deep.wstring().size() <= MAX_PATH) deep /= L"a-folder-of-thirty-characters";
  fs::create_directories(mkav::ExtendedPath(deep));
  std::wstring short_deep = ShortForm(mkav::ExtendedPath(deep));
  if (short_deep.starts_with(L"\\\\?\\")) short_deep.erase(0, 4);
  ASSERT_FALSE(short_deep.empty());
  ASSERT_LT(short_deep.size(), MAX_PATH);
  SetEnvironmentVariableW(L"TMP", (short_deep + L"\\").c_str());
  const fs::path list = deep / L"kavD8.tmp";
  Write(mkav::ExtendedPath(list), "x\n");
  EXPECT_EQ(plat::ReadList(plat::Utf8(list.wstring())), Lines{"x"});
  EXPECT_FALSE(fs::exists(mkav::ExtendedPath(list)));
  // Named like the menu's, but in a folder below the temporary one: kept.
  const fs::path below = deep / L"sub";
  fs::create_directories(mkav::ExtendedPath(below));
  Write(mkav::ExtendedPath(below / L"kavD9.tmp"), "y\n");
  EXPECT_EQ(plat::ReadList(plat::Utf8((below / L"kavD9.tmp").wstring())), Lines{"y"});
  EXPECT_TRUE(fs::exists(mkav::ExtendedPath(below / L"kavD9.tmp")));
  // The library's remove_all cannot walk paths this long: folder by folder.
  DeleteFileW(mkav::ExtendedPath(list).c_str());
  DeleteFileW(mkav::ExtendedPath(below / L"kavD9.tmp").c_str());
  for (fs::path folder = below; folder != root.path(); folder = folder.parent_path()) {
    RemoveDirectoryW(mkav::ExtendedPath(folder).c_str());
  }
}

TEST(Win32Platform, RegistryStoreReadsWritesAndDeletesTrees) {
  const std::string key = "Software\\Marvane KAV test " + std::to_string(GetCurrentProcessId());
  filetype::RegistryStore store;
  std::string text;
  EXPECT_FALSE(store.Read(key, "", &text));
  EXPECT_EQ(store.Write(key + "\\shell\\open\\command", "", "\"C:\\a b\\mkav_gui.exe\" \"%1\""), 0);
  EXPECT_EQ(store.Write(key, "PerceivedType", "compressed"), 0);
  EXPECT_EQ(store.Write(key, "", ""), 0);
  ASSERT_TRUE(store.Read(key + "\\shell\\open\\command", "", &text));
  EXPECT_EQ(text, "\"C:\\a b\\mkav_gui.exe\" \"%1\"");
  ASSERT_TRUE(store.Read(key, "PerceivedType", &text));
  EXPECT_EQ(text, "compressed");
  ASSERT_TRUE(store.Read(key, "", &text));
  EXPECT_EQ(text, "");
  // A text too long for the reader's buffer reads as absent.
  EXPECT_EQ(store.Write(key, "", std::string(filetype::kReadBytes, 'x')), 0);
  EXPECT_FALSE(store.Read(key, "", &text));
  EXPECT_EQ(store.DeleteTree(key), 0);
  EXPECT_FALSE(store.Read(key + "\\shell\\open\\command", "", &text));
  EXPECT_EQ(store.DeleteTree(key), filetype::kNotFound);
}

TEST(Win32Platform, LargePagesToolLiesBesideTheProgram) {
  const std::wstring tool = largepages::HelperPath();
  const std::wstring program = plat::ProgramPath(520);
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(tool, plat::FolderOf(program) + L"kav_largepages.exe");
  EXPECT_TRUE(plat::HasLargePages());
  EXPECT_FALSE(plat::IsStorePackage());  // a test program has no package identity
}

}  // namespace
