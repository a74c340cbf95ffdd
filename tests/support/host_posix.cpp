/*
 * Performs the tests' host work on Linux through POSIX calls and /proc, and gives fixed answers
 * where the platform settles the question. RunChildAction and WithoutRoot fork, so their work
 * happens in a copy of this process: the first gets back an exit status, the second a string
 * through a pipe. FileSizeLimit changes a limit and a signal handler of the whole process and puts
 * both back when destroyed, while LimitAddressSpace leaves its limit in place.
 */
#include "tests/support/host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tests/support/samples.h"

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
  // lstat does not follow links, so the walk does not leave the tree through a link to a folder.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // The owner needs all three bits to list and empty the folder, so they are added before the loop
  // reads it: 0500 becomes 0700.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    MakeRemovable(it->path());
  }
}

ZeroPages::ZeroPages(std::uint64_t size) : size_(size), data_(nullptr) {
  // Untouched pages take no memory and reads see zeros, so size may exceed the RAM; a failed map
  // leaves data_ null.
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(map);
}

ZeroPages::~ZeroPages() {
  if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), size_);
}

fs::path HostFile(const std::string& linux_path) { return linux_path; }

bool ShellToolsRun() { return true; }

bool ToolFixture(const fs::path& folder, const std::string& command, const std::string& name,
                 std::vector<std::uint8_t>* bytes) {
  const std::string line = "cd '" + folder.string() + "' && " + command;
  const bool made = std::system(line.c_str()) == 0;
  *bytes = ReadFileBytes((folder / name).string());
  // The copy keeps the fixture's name, by which the Windows ToolFixture looks it up; a failed copy
  // does not change the result.
  if (const char* out = std::getenv("KAV_FIXTURES_OUT")) {
    std::error_code ec;
    fs::copy_file(folder / name, fs::path(out) / name, fs::copy_options::overwrite_existing, ec);
  }
  return made;
}

bool ToolFixturesAvailable() { return true; }

bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " > /dev/null 2>&1").c_str()) == 0;
}

bool BackslashesAndColonsRefused() { return false; }

bool MakeFifo(const fs::path& path) { return mkfifo(path.c_str(), 0600) == 0; }

// Names here are bytes: every one is stored as it is.
bool MakeNamesThatAreNoText(const fs::path&) { return false; }

bool SetFileTimeInSeconds(const fs::path& path, std::int64_t seconds) {
  // UTIME_OMIT leaves the access time alone; the modification time is read back because a file
  // system may store another value than the one asked for.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  struct stat st;
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && stat(path.c_str(), &st) == 0 &&
         st.st_mtim.tv_sec == seconds;
}

bool PermissionBitsKept() { return true; }

bool ReadsPastPermissions() { return geteuid() == 0; }

std::int64_t AllocatedBytes(const fs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks give 4096.
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

std::int64_t KeptFileTime(std::int64_t ns) { return ns; }

bool LongNamesSayTooLong() { return true; }

bool NamesAreBytes() { return true; }

bool DoubleSlashIsTheRoot() { return true; }

std::string FolderWriteReason() { return "Is a directory"; }

std::string SystemWords(int error, unsigned long) { return std::strerror(error); }

bool ReservationsShow(const fs::path&) { return true; }

bool LargePagesNeedNoRight() { return true; }

bool StderrReplaceable() { return true; }

bool InMemoryFolder(const fs::path& folder) {
  struct statfs info;
  return statfs(folder.c_str(), &info) == 0 && info.f_type == 0x01021994;
}

int ThreadCount() {
  return static_cast<int>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

void CloseStandardError() { close(STDERR_FILENO); }

ChildEnd RunChildAction(const std::string& name, const std::vector<std::string>& args) {
  const ChildAction* action = FindChildAction(name);
  if (action == nullptr) return {};
  const pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent; the parent sees the
  // low 8 bits of the code.
  if (child == 0) _exit((*action)(args));
  ChildEnd end;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return end;
  end.ran = true;
  end.killed = WIFSIGNALED(status);
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  return end;
}

void KillSelf() {
  kill(getpid(), SIGKILL);
  _exit(1);
}

// SIGXFSZ would end the process at the limit; ignored, the write fails.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  old_limit_ = limit.rlim_cur;
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  // Lowering just the soft limit lets the destructor raise it again without privilege.
  limit.rlim_cur = bytes;
  active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  if (!active_) std::signal(SIGXFSZ, old_handler_);
}

FileSizeLimit::~FileSizeLimit() {
  if (!active_) return;
  rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = old_limit_;
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, old_handler_);
}

bool LimitAddressSpace(std::uint64_t headroom) {
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit limit;
  if (pages == 0 || getrlimit(RLIMIT_AS, &limit) != 0) return false;
  // The limit covers what is already mapped, so the present size is added: 1000 pages and a
  // headroom of 1000000 give 5096000 bytes.
  limit.rlim_cur = pages * 4096 + headroom;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

void Symlink(const fs::path& target, const fs::path& link) { fs::create_symlink(target, link); }

bool SymlinksMade(const fs::path&) { return true; }

std::string WithoutRoot(const std::function<std::string()>& f) {
  if (geteuid() != 0) return f();
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    std::string out = "cannot drop root";
    // The group goes first: once the user is changed, the process may no longer change its group.
    if (setgid(65534) == 0 && setuid(65534) == 0) out = f();
    (void)!write(pipe_ends[1], out.data(), out.size());
    _exit(0);
  }
  // While the parent holds a write end, read would not report the end of the output.
  close(pipe_ends[1]);
  std::string out;
  char buffer[4096];
  // Reading comes before waitpid, since a child with more output than the pipe holds blocks until
  // it is read.
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(pipe_ends[0]);
  waitpid(child, nullptr, 0);
  return out;
}

bool AddressSpaceLimits() { return true; }

}  // namespace kavtest
