#include "tests/support/host.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kavtest {
namespace fs = std::filesystem;

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

void PutEnv(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

bool EmptyEnvValuesKept() { return true; }

fs::path ProgramPath() { return "/proc/self/exe"; }

void MakeRemovable(const fs::path& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    MakeRemovable(it->path());
  }
}

ZeroPages::ZeroPages(std::uint64_t size) : size_(size), data_(nullptr) {
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(map);
}

ZeroPages::~ZeroPages() {
  if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), size_);
}

fs::path HostFile(const std::string& linux_path) { return linux_path; }

bool ShellToolsRun() { return true; }

bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " > /dev/null 2>&1").c_str()) == 0;
}

}  // namespace kavtest
