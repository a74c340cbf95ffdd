#include "cli/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/files/archive_file.h"

namespace mkav::cli {
namespace {

// The signals that end the process with something to put right first: the
// terminal's echo, and an unfinished archive.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr long kLongestLine = 4096;

// The terminal state to put back; the signal thread reads it, so it is set
// before the flag that announces it.
struct termios g_saved;
std::atomic<bool> g_echo_off{false};

void RestoreEcho() {
  if (g_echo_off.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// The signals of kSignals go to this one thread (every other thread blocks
// them), which may take locks, unlike a handler: it puts things right, then
// lets the signal end the process as it would have.
void AwaitSignals(sigset_t awaited) {
  int signal = 0;
  while (sigwait(&awaited, &signal) != 0) {
  }
  RestoreEcho();
  RemoveHeldSideFiles();
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: each of kSignals ends the process
}

// Hands the signals of kSignals that the process does not ignore (nohup's
// SIGHUP stays ignored) to AwaitSignals, before any other thread starts, so
// that every thread made later blocks them too.
void StartSignalThread() {
  sigset_t awaited;
  sigemptyset(&awaited);
  for (const int signal : kSignals) {
    struct sigaction now {};
    if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&awaited, signal);
  }
  if (pthread_sigmask(SIG_BLOCK, &awaited, nullptr) != 0) return;
  std::thread(AwaitSignals, awaited).detach();
}

// Echo off for one line; the destructor, or the signal thread on a signal,
// puts it back.
class HiddenInput {
 public:
  bool Start() {
    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return false;
    struct termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    g_echo_off = true;
    // TCSANOW keeps what was typed ahead; the prompt follows the switch, so
    // nothing typed after it can be echoed.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      g_echo_off = false;
      return false;
    }
    return true;
  }

  ~HiddenInput() { RestoreEcho(); }
};

// Reads up to a line feed into `line` (size `capacity`); the length read,
// or -1 on a failed or empty read or a line that does not fit.
long ReadLine(char* line, long capacity) {
  long length = 0;
  while (length == 0 || line[length - 1] != '\n') {
    if (length == capacity) return -1;
    const ssize_t got = read(STDIN_FILENO, line + length, static_cast<size_t>(capacity - length));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    length += got;
  }
  return length;
}

// pread and pwrite may move fewer bytes than asked or be interrupted: this
// repeats `move(done, count, at)` until all `n` bytes have moved.
template <typename Move>
bool MoveAll(u64 n, u64 offset, Move move) {
  u64 done = 0;
  while (done < n) {
    const ssize_t moved = move(done, n - done, offset + done);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    done += static_cast<u64>(moved);
  }
  return true;
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

bool ReadHiddenLine(const std::string& prompt, std::string* out) {
  char line[kLongestLine];
  long length = -1;
  {
    HiddenInput hidden;
    const bool hiding = hidden.Start();
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    if (hiding) length = ReadLine(line, sizeof(line));
  }
  if (length > 0) out->assign(line, static_cast<size_t>(length));
  WipeBytes(line, sizeof(line));
  return length > 0;
}

std::FILE* OpenDataStream(bool filter) {
  // A reader that goes away must end the command through its error path,
  // which removes the temporary files, not through a signal.
  signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int data = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (data < 0) return nullptr;
  const int target = filter ? open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
  const bool moved = target >= 0 && dup2(target, STDOUT_FILENO) >= 0;
  if (filter && target >= 0) close(target);
  std::FILE* stream = moved ? fdopen(data, "wb") : nullptr;
  if (stream == nullptr) close(data);
  return stream;
}

i64 ReadStdin(u8* buffer, u64 n) {
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

u64 ProcessId() { return static_cast<u64>(getpid()); }

int CreateNewFile(const std::filesystem::path& path, bool* taken) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  *taken = fd < 0 && errno == EEXIST;
  return fd;
}

void CloseFile(int fd) { close(fd); }

bool WriteAt(int fd, const u8* data, u64 n, u64 offset) {
  return MoveAll(n, offset, [&](u64 done, u64 count, u64 at) {
    return pwrite(fd, data + done, count, static_cast<off_t>(at));
  });
}

bool ReadAt(int fd, u8* buffer, u64 n, u64 offset) {
  return MoveAll(n, offset, [&](u64 done, u64 count, u64 at) {
    return pread(fd, buffer + done, count, static_cast<off_t>(at));
  });
}

bool TruncateFile(int fd, u64 size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool FileSize(int fd, u64* size) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  *size = static_cast<u64>(status.st_size);
  return true;
}

Opened TryOpen(const std::filesystem::path& path, std::string* reason) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Opened opened = Opened::kFile;
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    *reason = std::strerror(errno);
    opened = Opened::kFailed;
  } else if (S_ISDIR(status.st_mode)) {
    opened = Opened::kFolder;
  } else if (!S_ISREG(status.st_mode)) {
    opened = Opened::kOther;
  }
  if (fd >= 0) close(fd);
  return opened;
}

void WipeBytes(void* data, u64 n) { explicit_bzero(data, n); }

bool LocalTime(std::time_t when, std::tm* local) { return localtime_r(&when, local) != nullptr; }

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

int main(int argc, char** argv) {
  mkav::cli::StartSignalThread();
  return mkav::cli::Run(argc, argv);
}
