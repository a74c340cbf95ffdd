#include "tests/support/temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace kavtest {
namespace fs = std::filesystem;

namespace {

// Gives the owner every right on `folder` and on every folder below it, so
// that everything in them can be listed and removed. Links are not followed.
void Unlock(const fs::path& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    Unlock(it->path());
  }
}

}  // namespace

TempFolder::TempFolder(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  path_ = fs::temp_directory_path() /
          ("kav-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  Unlock(path_);  // left by an earlier process that had this id and crashed
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempFolder::~TempFolder() {
  Unlock(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace kavtest
