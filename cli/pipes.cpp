#include "cli/pipes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "cli/terminal.h"
#include "core/files/fsutil.h"

namespace mkav::cli {

std::FILE* g_data = nullptr;

namespace {

constexpr u64 kPiece = 1048576;

std::filesystem::path TempFolder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(".") : folder;
}

// Writes all n bytes at `offset` of `fd`.
bool WriteAll(int fd, const u8* data, u64 n, u64 offset) {
  while (n > 0) {
    const ssize_t done = pwrite(fd, data, n, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    offset += static_cast<u64>(done);
    n -= static_cast<u64>(done);
  }
  return true;
}

// Reads all n bytes at `offset` of `fd`.
bool ReadAll(int fd, u8* buffer, u64 n, u64 offset) {
  while (n > 0) {
    const ssize_t done = pread(fd, buffer, n, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    buffer += done;
    offset += static_cast<u64>(done);
    n -= static_cast<u64>(done);
  }
  return true;
}

}  // namespace

bool RedirectForData(bool filter) {
  // A reader that goes away must end the command through its error path,
  // which removes the temporary files, not through a signal.
  signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int data = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (data < 0) return false;
  const int target = filter ? open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
  const bool moved = target >= 0 && dup2(target, STDOUT_FILENO) >= 0;
  if (filter && target >= 0) close(target);
  g_data = moved ? fdopen(data, "wb") : nullptr;
  if (g_data == nullptr) {
    close(data);
    return false;
  }
  return true;
}

TempFile::TempFile(const std::string& suffix) {
  const std::filesystem::path folder = TempFolder();
  const std::string stem = "mkav-" + std::to_string(getpid()) + "-";
  // Exclusive creation takes the first free name without a window in which
  // another process could put a file or a link there.
  for (u64 n = 0;; ++n) {
    name_ = Utf8Name(folder / (stem + std::to_string(n) + "-" + suffix));
    fd_ = open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0 || errno != EEXIST) return;
  }
}

TempFile::~TempFile() {
  if (fd_ < 0) return;
  close(fd_);
  unlink(name_.c_str());
}

bool SpoolStdin(TempFile& temp, std::string* error) {
  if (IsTerminal(STDIN_FILENO)) {
    *error = "standard input is a terminal: pipe or redirect the data into mkav";
    return false;
  }
  if (temp.fd() < 0) {
    *error = "cannot write the temporary file " + temp.name();
    return false;
  }
  std::vector<u8> buffer(kPiece);
  u64 offset = 0;
  // A pipe delivers what it has, so only a read of 0 bytes ends the input.
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read standard input";
      return false;
    }
    if (got == 0) break;
    if (!WriteAll(temp.fd(), buffer.data(), static_cast<u64>(got), offset)) {
      *error = "cannot write the temporary file " + temp.name() + " (is its disk full?)";
      return false;
    }
    offset += static_cast<u64>(got);
  }
  return true;
}

bool ReadStdinArchive(Args& args, std::unique_ptr<TempFile>& temp) {
  if (args.words.empty() || args.words[0] != "-") return true;
  temp = std::make_unique<TempFile>("in");
  std::string error;
  if (!SpoolStdin(*temp, &error)) {
    std::fprintf(stderr, "%s\n", Printable(error).c_str());
    return false;
  }
  args.words[0] = temp->name();
  args.shown_name = "stdin";
  return true;
}

bool TempArchiveSink::Write(const u8* data, u64 n) {
  if (!WriteAll(fd_, data, n, tell_)) return false;
  tell_ += n;
  return true;
}

bool TempArchiveSink::WriteAt(u64 offset, const u8* data, u64 n) {
  return offset <= tell_ && n <= tell_ - offset && WriteAll(fd_, data, n, offset);
}

bool TempArchiveSink::Truncate(u64 size) {
  if (size > tell_ || ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
  tell_ = size;
  return true;
}

bool TempArchiveSink::ReadBack(u64 offset, u8* buffer, u64 n) {
  return offset <= tell_ && n <= tell_ - offset && ReadAll(fd_, buffer, n, offset);
}

bool CopyToData(const TempFile& file, u64 size, std::string* error) {
  std::vector<u8> buffer(kPiece);
  for (u64 offset = 0; offset < size;) {
    const u64 n = std::min<u64>(kPiece, size - offset);
    if (!ReadAll(file.fd(), buffer.data(), n, offset)) {
      *error = "cannot read the temporary file " + file.name();
      return false;
    }
    if (std::fwrite(buffer.data(), 1, n, g_data) != n) {
      *error = "cannot write to standard output";
      return false;
    }
    offset += n;
  }
  if (std::fflush(g_data) != 0) {
    *error = "cannot write to standard output";
    return false;
  }
  return true;
}

double CpuSeconds() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double PeakMemoryMB() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;  // ru_maxrss is in KiB
}

}  // namespace mkav::cli
