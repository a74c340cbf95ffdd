// kav_menu: the context menu of Linux file managers. "kav_menu ACTION
// PATH..." applies the Explorer menu's rules to the selection and starts
// mkav_gui from this program's folder with the same arguments, a long
// selection going through a list file. A command that menu would hide for
// the selection, or one that cannot start, exits 1 and starts nothing; it
// says why in a message window (the user clicked a menu entry and sees no
// terminal) as well as on standard error. "--install" and "--uninstall" add
// and remove the per-user menu entries of Dolphin and Nautilus;
// "--install" refuses when mkav_gui is not beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/menu_core.h"
#include "shell/menu_install.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program every menu command starts, from this program's folder.
constexpr char kGui[] = "mkav_gui";

int Fail(const std::string& message) {
  std::fprintf(stderr, "kav_menu: %s\n", message.c_str());
  return 1;
}

// Runs `argv` (argv[0] looked up on PATH) and waits for it; false when it
// could not be started.
bool RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// A failure of a menu command: on standard error, and in the message window
// of the first dialog program installed (zenity, kdialog, else xmessage),
// the text an argument of its own (zenity shows it without markup), until
// the user closes it.
int Refuse(const std::string& text) {
  Fail(text);
  const std::vector<std::vector<std::string>> windows = {
      {"zenity", "--error", "--no-markup", "--title=Marvane KAV", "--text=" + text},
      {"kdialog", "--title", "Marvane KAV", "--error", text},
      {"xmessage", "-center", "-title", "Marvane KAV", "-buttons", "OK", "-default", "OK", text},
  };
  for (const std::vector<std::string>& window : windows) {
    if (RunAndWait(window)) break;
  }
  return 1;
}

// The items as the menu sees them: absolute paths, folders marked; none when
// an item does not exist, `*missing` naming it.
std::optional<shellcmd::Selection<char>> CollectSelection(int argc, char** argv, std::string* missing) {
  shellcmd::Selection<char> selection;
  for (int i = 0; i < argc; ++i) {
    std::error_code error;
    const fs::path path = fs::absolute(argv[i], error);
    struct stat info;
    if (error || ::stat(path.c_str(), &info) != 0) {
      *missing = argv[i];
      return std::nullopt;
    }
    selection.push_back({path.string(), S_ISDIR(info.st_mode)});
  }
  return selection;
}

// This program's folder, ending with '/'; empty when it cannot be read.
std::string OwnFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path().string() + "/";
}

// A fresh, private list file "kavXXXXXX.tmp" in the temporary folder; its
// descriptor, or -1 with `*path` empty.
int MakeListFile(std::string* path) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/kavXXXXXX.tmp";
  const int fd = ::mkstemps(name.data(), 4);
  *path = fd < 0 ? std::string() : name;
  return fd;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Starts `argv` in its own session in `folder`, without waiting for it.
bool Start(const std::vector<std::string>& argv, const std::string& folder) {
  std::vector<char*> pointers;
  for (const std::string& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0;
}

int RunAction(int id, int argc, char** argv) {
  std::string missing;
  const std::optional<shellcmd::Selection<char>> selection = CollectSelection(argc, argv, &missing);
  if (!selection) return Refuse("Cannot find " + missing + ".");
  if (shellcmd::CommandState(id, false, &*selection) != shellcmd::kEnabled) {
    return Refuse(shellcmd::RefusalText(id, *selection));
  }
  std::string list_path;
  const int fd = MakeListFile(&list_path);
  std::string list_text;
  const std::string args = shellcmd::BuildArguments(id, *selection, list_path, &list_text);
  if (fd >= 0) {
    const bool written = list_text.empty() || WriteAll(fd, list_text);
    ::close(fd);
    if (list_text.empty() || !written) ::unlink(list_path.c_str());
    if (!written) return Refuse("Cannot write the list of the selected items into the temporary folder.");
  } else if (!list_text.empty()) {
    return Refuse("Cannot make a list of the selected items in the temporary folder.");
  }
  const std::string folder = OwnFolder();
  if (folder.empty()) return Refuse("Cannot find the folder of kav_menu.");
  std::vector<std::string> command = {folder + kGui};
  for (std::string& word : shellcmd::SplitArguments<char>(args)) command.push_back(std::move(word));
  const std::string& first = (*selection)[0].path;
  if (!Start(command, first.substr(0, first.rfind('/') + 1))) {
    if (!list_text.empty()) ::unlink(list_path.c_str());
    return Refuse("Cannot start " + command[0] + ".");
  }
  return 0;
}

int ActionId(const std::string& action) {
  if (action == "convert") return shellcmd::kConvert;
  if (action == "extract") return shellcmd::kExtract;
  if (action == "test") return shellcmd::kTest;
  if (action == "compress") return shellcmd::kCompress;
  return shellcmd::kRoot;
}

constexpr const char* kUsage =
    "usage: kav_menu convert|extract|test|compress PATH...\n"
    "       kav_menu --install | --uninstall\n";

// The menu entries run this program, which starts mkav_gui from its own
// folder: entries installed without mkav_gui there would all fail.
int Install(const std::string& data_home) {
  const std::string folder = OwnFolder();
  if (folder.empty()) return Fail("cannot find the folder of this program");
  const std::string gui = folder + kGui;
  struct stat info;
  if (::stat(gui.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(gui.c_str(), X_OK) != 0) {
    return Fail("cannot find " + gui + ", which every menu command starts, so nothing was installed: " +
                "put kav_menu and mkav_gui in one folder and run that kav_menu with --install");
  }
  std::string error;
  return shellcmd::InstallMenus(data_home, folder + "kav_menu", &error) ? 0 : Fail(error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--install") == 0 || std::strcmp(argv[1], "--uninstall") == 0)) {
    const std::string data_home = shellcmd::DataHome();
    if (data_home.empty()) return Fail("neither XDG_DATA_HOME nor HOME is set");
    if (std::strcmp(argv[1], "--install") == 0) return Install(data_home);
    std::string error;
    return shellcmd::UninstallMenus(data_home, &error) ? 0 : Fail(error);
  }
  const int id = argc >= 3 ? ActionId(argv[1]) : shellcmd::kRoot;
  if (id == shellcmd::kRoot) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return RunAction(id, argc - 2, argv + 2);
}
