#include "core/files/work_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/files/files.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

constexpr char kMarkerName[] = "owner";
constexpr char kMarker[] = "Marvane KAV work folder: removed when its command ends\n";
constexpr u64 kMarkerSize = sizeof kMarker - 1;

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

// Whether the folder `dir` holds the marker as written. A marker that is not
// a file is never waited on (O_NONBLOCK: a fifo of the user's).
bool HasMarker(int dir) {
  const int fd = openat(dir, kMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char text[kMarkerSize + 1] = {};
  u64 got = 0;
  const bool marked = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ReadUpTo(fd, 0, text, sizeof text, &got) && got == kMarkerSize &&
                      std::memcmp(text, kMarker, kMarkerSize) == 0;
  close(fd);
  return marked;
}

bool WriteMarker(int dir) {
  const int fd =
      openat(dir, kMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, kMarker, kMarkerSize);
  return close(fd) == 0 && written;
}

}  // namespace

WorkFolder::~WorkFolder() { Remove(); }

void WorkFolder::Remove() {
  if (lock_ < 0) return;
  RemoveLockedFolder(AT_FDCWD, path_.c_str(), lock_);
  close(std::exchange(lock_, -1));
}

void WorkFolder::RemoveStale(const fs::path& base) {
  const fs::path parent = base.parent_path().empty() ? fs::path(".") : base.parent_path();
  const int dir = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const std::string family = base.filename().string();
  std::vector<std::string> names;
  ListFolder(dir, &names);
  for (const std::string& name : names) {
    if (InFamily(name, family)) RemoveStaleFolder(dir, name.c_str(), HasMarker);
  }
  close(dir);
}

bool WorkFolder::Make(const fs::path& base) {
  RemoveStale(base);
  for (unsigned long n = 0;; ++n) {
    const fs::path folder = n == 0 ? base : fs::path(base.string() + "-" + std::to_string(n));
    // Locked before the marker says anything, so that no run that looks
    // meanwhile takes the new folder for a stale one.
    const int fd = MakeLockedFolder(AT_FDCWD, folder.c_str());
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    path_ = folder;
    lock_ = fd;
    if (WriteMarker(fd) && mkdirat(fd, "contents", 0700) == 0) return true;
    Remove();
    return false;
  }
}

}  // namespace mkav
