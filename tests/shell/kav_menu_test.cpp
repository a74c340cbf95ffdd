// kav_menu as a file manager runs it: a copy beside a recording stand-in for
// mkav_gui, real files and folders, its own temporary folder and data home.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/menu_install.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Records its working folder and arguments (NUL-separated) and a copy of a
// list file it was given, then makes the record appear at once.
constexpr const char* kFakeGui = R"(#!/bin/sh
rec="$KAV_FAKE_RECORD"
{ pwd; for a in "$@"; do printf '%s\0' "$a"; done; } > "$rec.part"
prev=""
for a in "$@"; do [ "$prev" = "--list" ] && cp "$a" "$rec.list"; prev="$a"; done
mv "$rec.part" "$rec"
)";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A dialog program that records its arguments, one a line, and returns.
constexpr const char* kFakeDialog = R"sh(#!/bin/sh
printf '%s\n' "$@" > "$KAV_FAKE_RECORD.${0##*/}"
)sh";

class KavMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(tmp());
    fs::create_directories(fakes());
    fs::copy_file(KAV_MENU_PROGRAM, bin() / "kav_menu");
    WriteFile(bin() / "mkav_gui", kFakeGui);
    fs::permissions(bin() / "mkav_gui", fs::perms::owner_all);
  }
  fs::path bin() const { return folder_.path() / "bin"; }
  fs::path tmp() const { return folder_.path() / "tmp"; }
  fs::path fakes() const { return folder_.path() / "fakes"; }
  // Installs the recording dialog program `name`.
  void FakeDialog(const std::string& name) {
    WriteFile(fakes() / name, kFakeDialog);
    fs::permissions(fakes() / name, fs::perms::owner_all);
  }
  // What the dialog program `name` received, one argument a line; empty
  // when it did not run.
  std::vector<std::string> Shown(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(record().string() + "." + name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path record() const { return folder_.path() / "record"; }
  fs::path data() const { return folder_.path() / "data"; }
  std::string err() const { return ReadFile(folder_.path() / "err.txt"); }

  // Runs kav_menu with the words; its exit status. What it says on standard
  // error goes to err().
  int Run(const Words& words) {
    std::vector<std::string> env = {"KAV_FAKE_RECORD=" + record().string(), "TMPDIR=" + tmp().string(),
                                    "XDG_DATA_HOME=" + data().string(),
                                    "PATH=" + fakes().string() + ":/usr/bin:/bin"};
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = (bin() / "kav_menu").string();
    argv.push_back(program.data());
    Words copy = words;
    for (std::string& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err_path = (folder_.path() / "err.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The stand-in's working folder and arguments, once it has written them.
  bool Recorded(std::string* cwd, Words* args) {
    // Only a bound against a lost start: a record comes as soon as it runs.
    for (int i = 0; i < 6000 && !fs::exists(record()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(record())) return false;
    const std::string text = ReadFile(record());
    const std::size_t line = text.find('\n');
    *cwd = text.substr(0, line);
    args->clear();
    for (std::size_t at = line + 1; at < text.size();) {
      const std::size_t end = text.find('\0', at);
      args->push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return true;
  }

  kavtest::TempFolder folder_{"kavmenu"};
};

TEST_F(KavMenu, StartsTheProgramWithTheMenusArguments) {
  const fs::path d = folder_.path() / "my files";
  WriteFile(d / "photos.tar.gz", "x");
  WriteFile(d / "a.kav", "x");
  WriteFile(d / "b \"quoted\\\".zip", "x");
  fs::create_directories(d / "dir");
  const std::string pg = (d / "photos.tar.gz").string(), a = (d / "a.kav").string(),
                    b = (d / "b \"quoted\\\".zip").string(), dir = (d / "dir").string();
  struct Case {
    Words words;
    Words args;
  };
  const Case cases[] = {
      {{"convert", pg}, {"--task", "convert", pg}},
      {{"extract", pg}, {"--extract", pg}},
      {{"test", a, b}, {"--task", "test", a, b}},
      {{"extract", a, b}, {"--task", "extract-to", a, b}},
      {{"compress", dir}, {"--compress", dir}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    fs::remove(record());
    ASSERT_EQ(Run(c.words), 0);
    std::string cwd;
    Words args;
    ASSERT_TRUE(Recorded(&cwd, &args));
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(cwd, d.string());
  }
  EXPECT_TRUE(fs::is_empty(tmp()));  // no list file made for short lines stays behind
}

// A command the menu would hide starts nothing and says why in zenity's
// message window, the text one argument without markup; the usage errors of
// a wrong command line stay on standard error.
TEST_F(KavMenu, RefusesCommandsTheMenuWouldHideInAMessageWindow) {
  FakeDialog("zenity");
  const fs::path d = folder_.path() / "in";
  WriteFile(d / "photos.tar.gz", "x");
  WriteFile(d / ".zip", "x");
  WriteFile(d / "a.kav", "x");
  fs::create_directories(d / "dir");
  const std::string converts = " Convert makes .kav archives of other archives (zip, 7z, tar.gz and more).";
  struct Case {
    Words words;
    int code;
    std::string text;  // the message; empty when there is none
  };
  const Case cases[] = {
      {{"compress", (d / "photos.tar.gz").string()}, 1,
       "Compress does not apply to photos.tar.gz: it is an archive already. Extract it, or convert it to .kav."},
      {{"convert", (d / "dir").string()}, 1, "Convert does not apply to dir: it is a folder, not an archive." + converts},
      {{"extract", (d / ".zip").string()}, 1, "Extract does not apply to .zip: it is not an archive."},
      {{"convert", (d / "a.kav").string(), (d / "photos.tar.gz").string()}, 1,
       "Convert does not apply to a.kav: it is a Marvane KAV archive already." + converts},
      {{"test", (d / "missing.zip").string()}, 1, "Cannot find " + (d / "missing.zip").string() + "."},
      {{"unpack", (d / "a.kav").string()}, 2, ""},
      {{"test"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    fs::remove(record().string() + ".zenity");
    EXPECT_EQ(Run(c.words), c.code);
    if (c.text.empty()) {
      EXPECT_TRUE(Shown("zenity").empty());
      continue;
    }
    EXPECT_EQ(Shown("zenity"), (Words{"--error", "--no-markup", "--title=Marvane KAV", "--text=" + c.text}));
    EXPECT_NE(err().find("kav_menu: " + c.text + "\n"), std::string::npos) << err();
  }
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(fs::is_empty(tmp()));

  // Without zenity, kdialog shows it.
  fs::remove(fakes() / "zenity");
  FakeDialog("kdialog");
  EXPECT_EQ(Run({"extract", (d / "dir").string()}), 1);
  EXPECT_EQ(Shown("kdialog"), (Words{"--title", "Marvane KAV", "--error",
                                     "Extract does not apply to dir: it is a folder, not an archive."}));
}

// A long selection goes through a private list file of raw paths.
TEST_F(KavMenu, LongSelectionPassesAListFile) {
  const fs::path d = folder_.path() / "many";
  Words words = {"compress"};
  std::string list;
  for (int i = 0; i < 600; ++i) {
    const fs::path file = d / ("a rather long file name, number " + std::to_string(i) + ".txt");
    WriteFile(file, "x");
    words.push_back(file.string());
    list += file.string() + "\n";
  }
  ASSERT_EQ(Run(words), 0);
  std::string cwd;
  Words args;
  ASSERT_TRUE(Recorded(&cwd, &args));
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "--compress");
  EXPECT_EQ(args[1], "--list");
  const fs::path made = args[2];
  EXPECT_EQ(made.parent_path(), tmp());
  const std::string name = made.filename().string();
  EXPECT_EQ(name.size(), 13u);
  EXPECT_EQ(name.substr(0, 3), "kav");
  EXPECT_EQ(name.substr(9), ".tmp");
  struct stat info;
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(record().string() + ".list"), list);
}

std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    tree[entry.path().string()] = entry.is_directory() ? "<dir>" : ReadFile(entry.path());
  }
  return tree;
}

TEST_F(KavMenu, InstallThenUninstallLeavesTheFoldersAsTheyWere) {
  for (bool user_scripts : {false, true}) {
    SCOPED_TRACE(user_scripts);
    fs::remove_all(data());
    fs::create_directories(data());
    if (user_scripts) {
      WriteFile(data() / "nautilus" / "scripts" / "mine.sh", "#!/bin/sh\n");
      fs::create_directories(data() / "kio" / "servicemenus" / "other");
    }
    const auto before = Snapshot(data());
    ASSERT_EQ(Run({"--install"}), 0);
    const fs::path menu = data() / "kio" / "servicemenus" / "marvane-kav-archives.desktop";
    const std::string text = ReadFile(menu);
    EXPECT_NE(text.find("X-KDE-Submenu=Marvane KAV\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Convert each to .kav\n"), std::string::npos);
    EXPECT_NE(text.find("application/x-7z-compressed;"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"" + (bin() / "kav_menu").string() + "\" test %F\n"), std::string::npos);
    const fs::path script = data() / "nautilus" / "scripts" / "Marvane KAV" / "Compress\u2026";
    EXPECT_EQ(ReadFile(script),
              "#!/bin/sh\nexec '" + (bin() / "kav_menu").string() + "' compress \"$@\"\n");
    EXPECT_TRUE((fs::status(script).permissions() & fs::perms::owner_exec) != fs::perms::none);
    ASSERT_EQ(Run({"--uninstall"}), 0);
    EXPECT_EQ(Snapshot(data()), before);
  }
}

// Menu entries that would start a mkav_gui that is not beside kav_menu (as
// in the build tree, where the two are in different folders) are refused
// with the path they would have started, and nothing is written.
TEST_F(KavMenu, InstallRefusesWithoutTheProgramBesideIt) {
  const fs::path gui = bin() / "mkav_gui";
  const auto not_executable = [&] { fs::permissions(gui, fs::perms::owner_read | fs::perms::owner_write); };
  const auto folder = [&] {
    fs::remove(gui);
    fs::create_directory(gui);
  };
  const std::function<void()> cases[] = {[&] { fs::remove(gui); }, not_executable, folder};
  for (const auto& make : cases) {
    fs::remove_all(data());
    fs::remove_all(gui);
    WriteFile(gui, kFakeGui);
    make();
    EXPECT_EQ(Run({"--install"}), 1);
    EXPECT_NE(err().find("kav_menu: cannot find " + gui.string() + ", which every menu command starts"),
              std::string::npos)
        << err();
    EXPECT_FALSE(fs::exists(data()));
  }
}

// Every archive and compression suffix of the menu has its MIME type.
TEST(KavMenuInstall, EverySuffixHasAType) {
  for (const wchar_t* suffix : {L"zip", L"7z", L"rar", L"tar", L"tgz", L"tbz", L"tbz2", L"txz",
                                L"tzst", L"cab", L"iso", L"cpio", L"lzh", L"lha", L"jar", L"war",
                                L"ear", L"apk", L"nupkg", L"gz", L"bz2", L"xz", L"lzma", L"zst",
                                L"z", L"lz"}) {
    EXPECT_FALSE(shellcmd::MimeTypeOfSuffix(suffix).empty());
  }
  EXPECT_TRUE(shellcmd::MimeTypeOfSuffix(L"kav").empty());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
