#include "core/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/files_system.h"
#include "core/files/settings.h"

namespace mkav {
namespace fs = std::filesystem;

namespace {

constexpr u64 kChunk = 0x1000000;         // most bytes one system call moves
constexpr u64 kReserveFrom = 0x100000;    // staging files this large are reserved
constexpr u64 kMostReserved = 0x40000000;
constexpr i64 kNsPerSecond = 1000000000;

std::error_code Errno(int value) { return std::error_code(value, std::generic_category()); }

fs::file_type TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISCHR(mode)) return fs::file_type::character;
  return fs::file_type::unknown;
}

bool IsFolder(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The two times of utimensat: the access time left alone, the modification
// time set to `ns` (the nanoseconds kept non-negative, as timespec wants).
struct Times {
  timespec t[2];
};
Times TimesFor(i64 ns) {
  i64 seconds = ns / kNsPerSecond;
  i64 rest = ns % kNsPerSecond;
  if (rest < 0) {
    seconds -= 1;
    rest += kNsPerSecond;
  }
  return {{{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(rest)}}};
}

bool Exists(const fs::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Opens the folder `name` inside `at` for emptying it, first giving its
// owner every right on it (the counterpart of clearing a read-only flag).
int OpenToEmpty(int at, const char* name, mode_t mode) {
  if ((mode & S_IRWXU) != S_IRWXU) (void)fchmodat(at, name, (mode & 07777) | S_IRWXU, 0);
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}


int Fd(const FileHandle& h) { return static_cast<int>(h.value()); }

// A time of the system's as nanoseconds since 1970-01-01 UTC, clamped to
// what 64 bits hold (the years 1677..2262).
i64 Nanoseconds(const timespec& t) {
  i64 ns = 0;
  if (__builtin_mul_overflow(static_cast<i64>(t.tv_sec), kNsPerSecond, &ns) ||
      __builtin_add_overflow(ns, static_cast<i64>(t.tv_nsec), &ns)) {
    return t.tv_sec < 0 ? std::numeric_limits<i64>::min() : std::numeric_limits<i64>::max();
  }
  return ns;
}

// Folders on the way to a name are opened only as anchors for the next step.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool PlainComponent(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// openat2 refusing every symbolic link and anything outside `dir`; -1 with
// ENOSYS (then at once on every later call) when the kernel lacks it.
int OpenBeneath(int dir, const char* path, int flags) {
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<u64>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  return fd;
}

// The error of an open of `component` in `dir` that failed with `error`:
// ELOOP whenever a symbolic link stands there (an open with O_DIRECTORY says
// ENOTDIR for it), else `error`.
int Classify(int dir, const char* component, int error) {
  struct stat st;
  if (fstatat(dir, component, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return error;
}

// A path with its last part named relative to an open folder: the folder
// of the calling process for a path the system takes whole, else the
// folder reached by opening the path's leading folders piece by piece.
struct Anchored {
  int dir = AT_FDCWD;     // or `held`'s descriptor; -1 when a folder on the way failed
  FileHandle held;        // the folder opened on the way, when there was one
  const char* rest = "";  // the rest of the path, relative to `dir`
};

// Anchors `path` so that calls reach it whatever its length: a path of
// PATH_MAX bytes or more, which the system refuses whole (ENAMETOOLONG), is
// opened a piece shorter than that at a time, each piece ending before a
// '/', following links on the way as the system would. `dir` is -1, with
// errno set, when a folder on the way cannot be opened. The result points
// into `path`, which must outlive it.
Anchored Anchor(const fs::path& path) {
  const std::string& text = path.native();
  Anchored a;
  std::size_t start = 0;
  while (text.size() - start >= PATH_MAX) {
    const std::size_t cut = text.rfind('/', start + PATH_MAX - 1);
    if (cut == std::string::npos || cut <= start) {
      errno = ENAMETOOLONG;  // a single name longer than any path
      a.dir = -1;
      return a;
    }
    const std::string piece = text.substr(start, cut - start);
    const int fd = openat(a.dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      a.dir = -1;
      return a;
    }
    a.held = FileHandle(fd, {});
    a.dir = fd;
    start = cut + 1;
  }
  // A path that ends in '/' names the folder it has reached.
  a.rest = start == text.size() ? "." : text.c_str() + start;
  return a;
}

}  // namespace

FileHandle FileHandle::Here() { return FileHandle(AT_FDCWD, {}, false); }

bool FileHandle::Close() {
  const std::intptr_t value = std::exchange(value_, kNone);
  path_.clear();
  return value == kNone || !owned_ || close(static_cast<int>(value)) == 0;
}

FileHandle OpenFolder(const fs::path& path, bool make, bool* created) {
  if (created != nullptr) *created = false;
  bool made = false;
  if (make) {
    std::error_code ec;
    made = fs::create_directories(path, ec);
    if (ec) {
      errno = ec.value();
      return {};
    }
  }
  const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  if (created != nullptr) *created = made;
  return FileHandle(fd, {});
}

FileHandle OpenFolders(const FileHandle& root, std::string_view rel, bool create, bool* created,
                   int* error) {
  if (created != nullptr) *created = false;
  *error = 0;
  if (rel.empty()) return root.Borrow();
  std::string path(rel);
  const int fd = OpenBeneath(Fd(root), path.c_str(), kFolderFlags);
  if (fd >= 0) return FileHandle(fd, {});
  if (errno == ENOENT && !create) {
    *error = ENOENT;
    return {};
  }
  // Something is missing or in the way: walk one folder at a time, making
  // what is missing and telling a link from anything else.
  FileHandle current = root.Borrow();
  char* component = path.data();
  char* const end = component + path.size();
  for (;;) {
    char* const slash = std::find(component, end, '/');
    const bool last = slash == end;
    *slash = '\0';
    if (!PlainComponent(component)) {
      *error = EINVAL;
      return {};
    }
    int next = openat(Fd(current), component, kFolderFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(Fd(current), component, 0777) == 0) {
        if (last && created != nullptr) *created = true;
      } else if (errno != EEXIST) {
        *error = Classify(Fd(current), component, errno);
        return {};
      }
      next = openat(Fd(current), component, kFolderFlags);
    }
    if (next < 0) {
      *error = Classify(Fd(current), component, errno);
      return {};
    }
    current = FileHandle(next, {});
    if (last) return current;
    component = slash + 1;
  }
}

fs::file_type TypeAt(const FileHandle& dir, const std::string& name) {
  struct stat st;
  if (fstatat(Fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fs::file_type::not_found;
  return TypeOf(st.st_mode);
}

bool MakeFolderAt(const FileHandle& dir, const std::string& name) {
  return mkdirat(Fd(dir), name.c_str(), 0700) == 0;
}

FileHandle CreateFileAt(const FileHandle& dir, const std::string& name, u64 reserve, bool owner_only) {
  const int fd = openat(Fd(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        owner_only ? 0600 : 0666);
  if (fd < 0) return {};
  if (reserve >= kReserveFrom) {
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(std::min(reserve, kMostReserved)));
  }
  return FileHandle(fd, {});
}

namespace {

// The open file `fd` as a handle when it is a regular file; else closed.
FileHandle IfRegular(int fd) {
  if (fd < 0) return {};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return {};
  }
  return FileHandle(fd, {});
}

}  // namespace

// O_NONBLOCK keeps a fifo from blocking the open (regular files ignore it).
FileHandle OpenRegularAt(const FileHandle& dir, const std::string& name) {
  return IfRegular(openat(Fd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

FileHandle OpenRegularFile(const fs::path& path) {
  const Anchored at = Anchor(path);
  if (at.dir == -1) return {};
  return IfRegular(openat(at.dir, at.rest, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool HandleFacts(const FileHandle& file, u64* size, i64* mtime) {
  struct stat st;
  if (fstat(Fd(file), &st) != 0) return false;
  *size = static_cast<u64>(st.st_size);
  *mtime = Nanoseconds(st.st_mtim);
  return true;
}

int RemoveAt(const FileHandle& dir, const std::string& name) {
  if (unlinkat(Fd(dir), name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return errno;
  return unlinkat(Fd(dir), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

bool MakeLinkAt(const FileHandle& dir, const std::string& name, const std::string& target) {
  return symlinkat(target.c_str(), Fd(dir), name.c_str()) == 0;
}

void SetFolderMode(const FileHandle& folder, i32 mode) {
  if (mode < 0) return;
  // An anchor (O_PATH) cannot change modes: the folder is opened through it.
  const int fd = openat(Fd(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fchmod(fd, static_cast<mode_t>(mode & 07777));
  close(fd);
}

long NameLimit(const FileHandle& root, const fs::path& path) {
  long limit = root.valid() ? fpathconf(Fd(root), _PC_NAME_MAX) : -1;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  while (limit <= 0 && !ec) {
    limit = pathconf(p.c_str(), _PC_NAME_MAX);
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return limit > 0 ? limit : NAME_MAX;
}

bool WriteAll(const FileHandle& file, const void* data, u64 n) {
  const int fd = Fd(file);
  auto* p = static_cast<const u8*>(data);
  while (n > 0) {
    const ssize_t done = write(fd, p, std::min(n, kChunk));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<u64>(done);
  }
  return true;
}

bool ReadUpTo(const FileHandle& file, u64 offset, void* buffer, u64 n, u64* got) {
  constexpr u64 kMostOffset = static_cast<u64>(std::numeric_limits<off_t>::max());
  const int fd = Fd(file);
  auto* p = static_cast<u8*>(buffer);
  *got = 0;
  while (*got < n) {
    if (offset > kMostOffset) return false;
    const ssize_t done =
        pread(fd, p + *got, std::min(n - *got, kChunk), static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    if (done == 0) break;
    offset += static_cast<u64>(done);
    *got += static_cast<u64>(done);
  }
  return true;
}

void SetFileFacts(const FileHandle& file, const std::string& zone, i64 mtime, i32 permissions) {
  const int fd = Fd(file);
  MarkZone(fd, zone);
  if (permissions >= 0) (void)fchmod(fd, static_cast<mode_t>(permissions & 07777));
  if (mtime != 0) {
    const Times times = TimesFor(mtime);
    (void)futimens(fd, times.t);
  }
}

// The mark and the time were set through the descriptor.
void MarkNamed(const FileHandle&, const std::string&, const std::string&, i64) {}

// Where the file system cannot refuse in the rename itself, a hard link
// (which never replaces) moves the file; where it has no links either (exFAT
// and the like), a check before a plain rename is the best there is.
int MoveNoReplace(const FileHandle& from_dir, const std::string& from_name, const FileHandle& to_dir,
                  const std::string& to_name) {
  const int fd_from = Fd(from_dir);
  const int fd_to = Fd(to_dir);
  const char* from = from_name.c_str();
  const char* to = to_name.c_str();
  if (renameat2(fd_from, from, fd_to, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (linkat(fd_from, from, fd_to, to, 0) == 0) {
    (void)unlinkat(fd_from, from, 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOSYS && errno != ENOTSUP) return errno;
  struct stat st;
  if (fstatat(fd_to, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(fd_from, from, fd_to, to) == 0 ? 0 : errno;
}

int MakeWhole(const FileHandle& dir_handle, const std::string& name, std::span<const Piece> pieces,
              const std::string& zone, i64 mtime, i32 permissions, std::atomic<bool>& supported) {
  if (!supported.load()) return 2;
  const int dir = Fd(dir_handle);
  const int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Kernels and file systems without unnamed files say so in these ways.
    if (errno == ENOTSUP || errno == EISDIR || errno == EINVAL) supported.store(false);
    return 2;
  }
  FileHandle file(fd, {});
  for (const Piece& piece : pieces) {
    if (!WriteAll(file, piece.first, piece.second)) return 2;  // the unnamed file goes with it
  }
  SetFileFacts(file, zone, mtime, permissions);
  // Naming a descriptor (AT_EMPTY_PATH) needs a privilege; its /proc name
  // does not.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int error = errno;
    file.Close();
    if (error == EEXIST) return 1;
    // No /proc, or a file system that cannot name the file: the staging
    // path reports real failures with their own messages.
    supported.store(false);
    return 2;
  }
  if (!file.Close()) {
    (void)unlinkat(dir, name.c_str(), 0);
    return 2;
  }
  return 0;
}

bool ListFolder(const FileHandle& dir, std::vector<std::string>* names) {
  names->clear();
  // The folder is listed through a descriptor of its own, so that `dir` may
  // be an O_PATH one.
  const int listing = openat(Fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* d = fdopendir(listing);
  if (d == nullptr) {
    close(listing);
    return false;
  }
  errno = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  const bool whole = errno == 0;
  closedir(d);
  return whole;
}

void RemoveContents(const FileHandle& dir_handle) {
  const int dir = Fd(dir_handle);
  std::vector<std::string> names;
  ListFolder(dir_handle, &names);
  for (const std::string& name : names) {
    // Anything but a folder goes at the first try (Linux refuses a folder
    // with EISDIR).
    if (unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR) continue;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const FileHandle child(OpenToEmpty(dir, name.c_str(), st.st_mode), {});
    if (child.valid()) RemoveContents(child);
    (void)unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

namespace {

// The folder `fd` is open on is still the one named `name` in `dir`.
bool StillNamed(int dir, const char* name, int fd) {
  struct stat named, open;
  return fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

FileHandle MakeLockedFolder(const FileHandle& dir_handle, const std::string& name_text) {
  const int dir = Fd(dir_handle);
  const char* name = name_text.c_str();
  // A run clearing leftovers may take the new, still empty folder for one
  // and remove it before the lock is held here: then it is made anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (mkdirat(dir, name, 0700) != 0) return {};
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    // A file system without locks leaves the folder unlocked: nothing there
    // can clear it either.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (StillNamed(dir, name, fd)) return FileHandle(fd, {});
    close(fd);
  }
  errno = EBUSY;
  return {};
}

bool RemoveStaleFolder(const FileHandle& dir, const std::string& name,
                       const std::function<bool(const FileHandle&)>& ours) {
  const FileHandle folder(
      openat(Fd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), {});
  if (!folder.valid()) return false;
  // The lock is held until the folder is gone, so that its maker, should it
  // be starting just now, sees it vanish and makes it again.
  const int fd = Fd(folder);
  const bool stale =
      flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(Fd(dir), name.c_str(), fd) && ours(folder);
  return stale && RemoveLockedFolder(dir, name, folder);
}

bool RemoveLockedFolder(const FileHandle& dir, const std::string& name, const FileHandle& locked) {
  RemoveContents(locked);
  return unlinkat(Fd(dir), name.c_str(), AT_REMOVEDIR) == 0;
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

namespace {

// stat or lstat of `path`, whatever its length; false with errno.
bool StatPath(const fs::path& path, bool follow, struct stat* st) {
  const Anchored at = Anchor(path);
  return at.dir != -1 && fstatat(at.dir, at.rest, st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

fs::file_status PathStatus(const fs::path& path, bool follow, std::error_code& ec) {
  ec.clear();
  struct stat st;
  if (!StatPath(path, follow, &st)) {
    if (errno == ENOENT || errno == ENOTDIR) return fs::file_status(fs::file_type::not_found);
    ec = Errno(errno);
    return fs::file_status(fs::file_type::none);
  }
  return fs::file_status(TypeOf(st.st_mode), static_cast<fs::perms>(st.st_mode & 07777));
}

PathFacts FactsOf(const fs::path& path, bool follow) {
  PathFacts f;
  struct stat st;
  if (!StatPath(path, follow, &st)) {
    f.error = errno;
    return f;
  }
  f.type = TypeOf(st.st_mode);
  f.mode = static_cast<i32>(st.st_mode & 07777);
  f.size = static_cast<u64>(st.st_size);
  f.mtime = Nanoseconds(st.st_mtim);
  return f;
}

bool MakeFolders(const fs::path& path, std::error_code& ec, bool* created) {
  ec.clear();
  if (created) *created = false;
  const std::string& text = path.native();
  if (mkdir(text.c_str(), 0777) == 0) {
    if (created) *created = true;
    return true;
  }
  if (errno == EEXIST && IsFolder(path)) return true;
  // Make every missing folder on the way, then the path itself.
  bool made = false;
  for (size_t end = text.find('/', 1);; end = text.find('/', end + 1)) {
    const std::string prefix = text.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      made = mkdir(prefix.c_str(), 0777) == 0;
      if (!made && !IsFolder(prefix)) {
        ec = Errno(ENOTDIR);
        return false;
      }
    }
    if (end == std::string::npos) break;
  }
  if (created) *created = made;
  return true;
}

bool RemovePath(const fs::path& path, std::error_code& ec) {
  ec.clear();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  const int r = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
  if (r == 0) return true;
  ec = Errno(errno);
  return false;
}

bool IdentityOf(const fs::path& path, FileId* id) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  *id = {static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino)};
  return true;
}

bool RemoveIfSame(const fs::path& path, const FileId& id) {
  FileId now;
  return IdentityOf(path, &now) && now == id && unlink(path.c_str()) == 0;
}

void RemoveTree(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)unlink(path.c_str());
    return;
  }
  const FileHandle dir(OpenToEmpty(AT_FDCWD, path.c_str(), st.st_mode), {});
  if (dir.valid()) RemoveContents(dir);
  (void)rmdir(path.c_str());
}

bool RenamePath(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  ec = Errno(errno);
  return false;
}

bool FileSize(const fs::path& path, u64& size, std::error_code& ec) {
  ec.clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ec = Errno(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    ec = Errno(EISDIR);
    return false;
  }
  size = static_cast<u64>(st.st_size);
  return true;
}

void MakeWritable(const fs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return;
  (void)chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

i64 FileMTime(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? Nanoseconds(st.st_mtim) : 0;
}

void SetFileMTime(const fs::path& path, i64 ns) {
  if (ns == 0) return;
  const Times times = TimesFor(ns);
  (void)utimensat(AT_FDCWD, path.c_str(), times.t, AT_SYMLINK_NOFOLLOW);
}

i32 FileMode(const fs::file_status& status) {
  if (status.permissions() == fs::perms::unknown) return -1;
  return static_cast<i32>(status.permissions() & fs::perms::mask) & 07777;
}

void SetFileMode(const fs::path& path, i32 mode) {
  if (mode < 0) return;
  // Refuses a symbolic link itself and never follows one.
  (void)fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode & 07777), AT_SYMLINK_NOFOLLOW);
}

bool CanMakeLinks() { return true; }

fs::path LinkTarget(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const Anchored at = Anchor(path);
  if (at.dir == -1) {
    ec = Errno(errno);
    return {};
  }
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = readlinkat(at.dir, at.rest, target.data(), target.size());
    if (n < 0) {
      ec = Errno(errno);
      return {};
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // may have been cut short
  }
}

bool MakeLink(const fs::path& path, const fs::path& target, std::error_code& ec) {
  ec.clear();
  if (symlink(target.c_str(), path.c_str()) == 0) return true;
  ec = Errno(errno);
  return false;
}

bool ReadFileRange(const fs::path& path, u64 offset, void* buffer, u64 n) {
  const FileHandle file(open(path.c_str(), O_RDONLY | O_CLOEXEC), {});
  return file.valid() && ReadAll(file, offset, buffer, n);
}

bool WriteWholeFile(const fs::path& path, const void* data, u64 n) {
  FileHandle file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), {});
  if (!file.valid()) return false;
  const bool written = WriteAll(file, data, n);
  return file.Close() && written;
}

namespace files_system {

// The root may be reached through a link (an input named by a link);
// nothing below it is.
bool ReadFolder(const fs::path& folder, bool is_root, std::vector<FolderItem>* items) {
  items->clear();
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
  const Anchored at = Anchor(folder);
  const int fd = at.dir == -1 ? -1 : openat(at.dir, at.rest, flags);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::file_type type = fs::file_type::unknown;
    struct stat st;
    if (e->d_type != DT_UNKNOWN) {
      type = TypeOf(DTTOIF(e->d_type));
    } else if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = TypeOf(st.st_mode);
    }
    items->push_back({folder / name, type});
  }
  const int error = errno;
  closedir(d);
  errno = error;
  return error == 0;
}

// File

std::FILE* OpenStream(const fs::path& path, const char* mode, bool write, bool plus,
                      bool exclusive) {
  int flags = O_CLOEXEC | (plus ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  if (write) flags |= O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) close(fd);
  return stream;
}

bool SeekStream(std::FILE* stream, u64 position, int whence) {
  if (position > static_cast<u64>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(stream, static_cast<off_t>(position), whence) == 0;
}

bool TruncateStream(std::FILE* stream, u64 n) {
  if (n > static_cast<u64>(std::numeric_limits<off_t>::max())) return false;
  return ftruncate(fileno(stream), static_cast<off_t>(n)) == 0;
}

bool SyncStream(std::FILE* stream) { return fsync(fileno(stream)) == 0; }

}  // namespace files_system

// StagedFile

bool StagedFile::Create(const fs::path& path, u64 size) {
  Close();
  file_ = FileHandle(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), {});
  if (!file_.valid()) return false;
  if (size >= kReserveFrom) {
    // Lets the file system lay the file out in one piece; the length stays
    // what is written.
    (void)fallocate(Fd(file_), FALLOC_FL_KEEP_SIZE, 0,
                    static_cast<off_t>(std::min(size, kMostReserved)));
  }
  return true;
}

int StagedFile::Place(const fs::path& staging, const fs::path& final_path, const std::string& zone,
                      i64 mtime, i32 permissions, std::error_code& ec) {
  ec.clear();
  if (!file_.valid()) {
    file_ = FileHandle(open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), {});
    if (!file_.valid()) {
      ec = Errno(errno);
      return 2;
    }
  }
  SetFileFacts(file_, zone, mtime, permissions);
  const FileHandle here = FileHandle::Here();
  const int error = MoveNoReplace(here, staging.native(), here, final_path.native());
  if (error != 0) {
    ec = Errno(error);
    return error == EEXIST || Exists(final_path) ? 1 : 2;
  }
  if (!Close()) {
    ec = Errno(errno);
    (void)unlink(final_path.c_str());
    return 2;
  }
  return 0;
}

int StagedFile::Make(const fs::path& final_path, std::span<const Piece> pieces,
                     const std::string& zone, i64 mtime, i32 permissions,
                     std::atomic<bool>& supported) {
  Close();
  if (!supported.load()) return 2;
  if (Exists(final_path)) return 1;
  const fs::path parent = final_path.has_parent_path() ? final_path.parent_path() : fs::path(".");
  const FileHandle dir(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), {});
  if (!dir.valid()) return 2;
  return MakeWhole(dir, final_path.filename().native(), pieces, zone, mtime, permissions,
                   supported);
}

}  // namespace mkav
