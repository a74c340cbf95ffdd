// Path separators, file facts and the few file operations of the
// application layer, the secret wipe and the list file.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "gui/list_file.h"
#include "gui/platform.h"

namespace plat {
namespace {

constexpr std::size_t kPiece = 65536;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file, or false when it is no regular file, cannot be read or
// is over the limit. Opening never blocks on a pipe.
bool ReadWhole(const std::string& path, std::string* bytes, struct stat* st) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 || fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return false;
  if (static_cast<mkav::u64>(st->st_size) > kMaxListBytes) return false;
  char piece[kPiece];
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes->append(piece, static_cast<std::size_t>(n));
    if (bytes->size() > kMaxListBytes) return false;  // it grew while read
  }
  return true;
}

std::string TemporaryFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
}


// Deletes the file read (`read` its facts) when the context menu wrote it.
// Every test is made on what stands in the folder now, through a
// descriptor of that folder, so a name swapped meanwhile is left alone.
void DeleteMenuFile(const std::string& path, const struct stat& read) {
  const std::size_t cut = path.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  const std::string leaf = cut == std::string::npos ? path : path.substr(cut + 1);
  if (!MenuFileName(leaf)) return;
  const Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_st, tmp_st, st;
  if (dir.get() < 0 || fstat(dir.get(), &dir_st) != 0) return;
  if (stat(TemporaryFolder().c_str(), &tmp_st) != 0) return;
  if (dir_st.st_dev != tmp_st.st_dev || dir_st.st_ino != tmp_st.st_ino) return;
  if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  if (st.st_dev != read.st_dev || st.st_ino != read.st_ino) return;
  unlinkat(dir.get(), leaf.c_str(), 0);
}

}  // namespace

const char kSep[] = "/";
const bool kRoundCorners = false;

bool IsSeparator(char c) { return c == '/'; }

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool NameTaken(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool NameFree(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool CreateNew(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  return fd.get() >= 0;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

Facts GetFacts(const std::string& path) {
  Facts facts;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return facts;
  if (!S_ISDIR(st.st_mode)) facts.size = static_cast<mkav::u64>(st.st_size);
  std::tm local;
  if (LocalTime(st.st_mtime, &local)) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    facts.modified = text;
  }
  return facts;
}

bool LocalTime(std::time_t t, std::tm* local) { return localtime_r(&t, local) != nullptr; }

void SecureZero(void* buffer, mkav::u64 length) { explicit_bzero(buffer, length); }

std::vector<std::string> ReadList(const std::string& path) {
  std::string bytes;
  struct stat st;
  if (!ReadWhole(path, &bytes, &st)) return {};
  DeleteMenuFile(path, st);
  return SplitLines(bytes);
}

}  // namespace plat
