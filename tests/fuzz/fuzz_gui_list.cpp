// The graphical program's command line and the list file the context menu
// writes: arbitrary words and file contents must give a task or none and a
// list of lines, never a crash or a hang, and only a file the menu wrote is
// ever deleted.
// Input: the words, one a line, then a NUL byte, then the list file's
// contents; a word "@" stands for the list file's path. The list file is
// named as the menu names it, in a temporary folder of the fuzzer's own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui/command_line.h"
#include "gui/job_controller.h"
#include "gui/platform.h"
#include "gui/task.h"

namespace {

constexpr std::size_t kMaxInput = 1 << 16;

// The fuzzer's temporary folder, which ReadList takes as the system's.
// (Never destroyed, so that the exit handler can still read it.)
const std::filesystem::path& Folder() {
  static const std::filesystem::path* folder = [] {
    auto* path = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("kav-fuzz-gui-" + std::to_string(getpid())));
    std::filesystem::create_directories(*path);
    setenv("TMPDIR", path->c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return path;
  }();
  return *folder;
}

void WriteList(const std::string& path, const char* data, std::size_t size) {
  std::ofstream(path, std::ios::binary).write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string list = (Folder() / "kav1.tmp").string();
  const char* bytes = reinterpret_cast<const char*>(data);
  std::size_t cut = 0;
  while (cut < size && bytes[cut] != '\0') ++cut;
  std::vector<std::string> words = {"mkav_gui"};
  std::string word;
  for (std::size_t i = 0; i <= cut; ++i) {
    if (i == cut || bytes[i] == '\n') {
      words.push_back(word == "@" ? list : word);
      word.clear();
    } else {
      word += bytes[i];
    }
  }
  const char* contents = cut < size ? bytes + cut + 1 : bytes + size;
  const std::size_t length = static_cast<std::size_t>(bytes + size - contents);

  WriteList(list, contents, length);
  g_task = Task{};
  app::ParseCommandLine(words);
  WriteList(list, contents, length);
  const std::vector<std::string> lines = plat::ReadList(list);
  for (const std::string& line : lines) {
    if (line.empty() || line.find('\n') != std::string::npos) std::abort();
  }
  if (std::filesystem::exists(list)) std::abort();  // the menu's file is always deleted
  return 0;
}
