#include "core/files/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/files/files.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

constexpr char kMarkerName[] = "owner";
constexpr char kMarker[] = "Marvane KAV work folder: removed when its command ends\n";

// Whether `name` is `base` or `base` + "-" and a number.
bool InFamily(const std::string& name, const std::string& base) {
  if (name == base) return true;
  if (name.size() < base.size() + 2 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '-')
    return false;
  for (std::size_t i = base.size() + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Removes `folder` when it is a stale work folder: its marker can be locked
// now, is still the file at its name, and reads as written. The lock is held
// while the folder goes, so that no other run takes it meanwhile.
void RemoveIfStale(const fs::path& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const fs::path marker = folder / kMarkerName;
  const int fd = open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char text[sizeof kMarker] = {};
  struct stat locked, named;
  const bool stale = flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &locked) == 0 &&
                     lstat(marker.c_str(), &named) == 0 && locked.st_ino == named.st_ino &&
                     locked.st_dev == named.st_dev &&
                     pread(fd, text, sizeof text, 0) == static_cast<ssize_t>(sizeof kMarker - 1) &&
                     std::memcmp(text, kMarker, sizeof kMarker - 1) == 0;
  if (stale) RemoveTree(folder);
  close(fd);
}

}  // namespace

WorkFolder::~WorkFolder() {
  if (lock_ < 0) return;
  RemoveTree(path_);
  close(lock_);
}

void WorkFolder::RemoveStale(const fs::path& base) {
  const std::string name = base.filename().string();
  const fs::path parent = base.parent_path().empty() ? fs::path(".") : base.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (InFamily(it->path().filename().string(), name)) RemoveIfStale(it->path());
  }
}

bool WorkFolder::Make(const fs::path& base) {
  RemoveStale(base);
  for (unsigned long n = 0;; ++n) {
    const fs::path folder = n == 0 ? base : fs::path(base.string() + "-" + std::to_string(n));
    if (mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    // Locked before the marker says anything, so that no run that looks
    // meanwhile takes the new folder for a stale one.
    const int fd = open((folder / kMarkerName).c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && flock(fd, LOCK_EX) == 0 &&
                      WriteAll(fd, kMarker, sizeof kMarker - 1) &&
                      mkdir((folder / "contents").c_str(), 0700) == 0;
    if (!made) {
      if (fd >= 0) close(fd);
      RemoveTree(folder);
      return false;
    }
    path_ = folder;
    lock_ = fd;
    return true;
  }
}

}  // namespace mkav
