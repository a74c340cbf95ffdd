/*
 * Starts the program under test as a child process and turns the way it ended into an Outcome.
 * RunMkav and RunShell go through RunArgv, which forks, redirects the standard streams to files
 * and reads the output back once the child has been reaped. PtySession instead keeps a child on a
 * pseudo-terminal and gathers what it prints in screen_ during the waits, so a caller alternates
 * waits with Type and ends with Finish. CompareTrees works apart from the processes: it reduces
 * two folders to sorted maps of descriptions and reports the first mismatch.
 */
#include "tests/cli/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace kavtest {
namespace fs = std::filesystem;

namespace {

// How long a program under test may keep silent or keep running before it
// counts as stuck: far beyond what a prompt or a small command takes on a
// loaded machine under the sanitizers.
constexpr std::chrono::minutes kStuck{1};

// The command line that starts `program`: the Windows program through wine.
std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> command;
  if (program.ends_with(".exe")) command.push_back("wine");
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// The pointers refer to the strings inside `command`, so that vector must stay alive and unchanged
// until execvp has run. The closing null marks the end of the list for execvp.
std::vector<char*> Argv(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void Redirect(const std::string& path, int fd, int flags) {
  const int opened = open(path.c_str(), flags, 0600);
  // This runs in the forked child, so it leaves through _exit, which neither runs the parent's
  // exit handlers nor flushes copied stdio buffers.
  if (opened < 0 || dup2(opened, fd) < 0) _exit(126);
  close(opened);
}

Outcome Collect(int pid, const fs::path& out, const fs::path& err) {
  Outcome o;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  // A child ended by signal 9 gives signal 9 and leaves code at -1; one that exits with 2 gives
  // code 2 and signal 0.
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  o.out = ReadFile(out);
  o.err = ReadFile(err);
  return o;
}

Outcome RunArgv(const std::string& program, const std::vector<std::string>& args,
                const fs::path& folder, const std::string& input, const std::string& tmpdir) {
  const fs::path out = folder / ".run-out";
  const fs::path err = folder / ".run-err";
  const std::vector<std::string> command = Command(program, args);
  const std::vector<char*> argv = Argv(command);
  const int pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    // The child has already changed folder, so a relative `input` is looked up inside `folder`.
    Redirect(input.empty() ? "/dev/null" : input, 0, O_RDONLY);
    Redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
    Redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
    setenv("MKAV", MkavPath().c_str(), 1);
    // The user's settings file must not change what the commands do.
    setenv("XDG_CONFIG_HOME", (fs::absolute(folder) / ".config").c_str(), 1);
    if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. Code 127 thus tells a program that did not start from a
    // failed chdir or redirection (126), unless the program itself exits with these values.
    _exit(127);
  }
  Outcome o = Collect(pid, out, err);
  fs::remove(out);
  fs::remove(err);
  return o;
}

}  // namespace

std::string MkavPath() {
  const char* windows = std::getenv("KAV_MKAV_EXE");
  // A variable that is set but empty counts as unset.
  return windows != nullptr && *windows != '\0' ? windows : MKAV_PROGRAM;
}

bool UnderWine() { return MkavPath().ends_with(".exe"); }

fs::path WineProfile() {
  // Wine names the profile after the account, not after $USER.
  const char* prefix = std::getenv("WINEPREFIX");
  const passwd* account = getpwuid(getuid());
  return fs::path(prefix != nullptr ? prefix : "") / "drive_c" / "users" /
         (account != nullptr ? account->pw_name : "");
}

Outcome RunMkav(const std::vector<std::string>& args, const fs::path& folder,
                const std::string& input, const std::string& tmpdir) {
  return RunArgv(MkavPath(), args, folder, input, tmpdir);
}

Outcome RunShell(const std::string& command, const fs::path& folder) {
  return RunArgv("/bin/sh", {"-c", command}, folder, "", "");
}

PtySession::PtySession(const std::vector<std::string>& args, const fs::path& folder) {
  const std::vector<std::string> command = Command(MkavPath(), args);
  const std::vector<char*> argv = Argv(command);
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
}

PtySession::~PtySession() {
  // Finish sets pid_ to -1 after reaping, so this does not signal a process number that may since
  // belong to another process.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtySession::ReadSome(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof(buffer));
  // On Linux, reading the master fails once no process holds the terminal open any more, so an
  // error here is also the usual end of output.
  if (n <= 0) return false;
  screen_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool PtySession::WaitFor(const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + kStuck;
  // The search covers everything read since the start: text split between two reads is found, and
  // text that appeared before the call succeeds at once.
  while (screen_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && !ReadSome(0)) return false;
  }
  return true;
}

bool PtySession::WaitForEchoOff() {
  const auto end = std::chrono::steady_clock::now() + kStuck;
  while (Echo()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Switching the echo off sends nothing to the master, so the mode is checked again at least
    // every 100 ms. Reading meanwhile keeps the program from blocking on a full terminal.
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && !ReadSome(0)) return false;
  }
  return true;
}

void PtySession::Type(const std::string& text) {
  if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
}

bool PtySession::Echo() const {
  // On Linux the master reports the modes of the terminal that the child uses.
  termios mode{};
  return tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

Outcome PtySession::Finish() {
  const int stuck_ms = static_cast<int>(std::chrono::milliseconds(kStuck).count());
  // The minute limits each silence, not the whole run: every read starts it anew.
  while (ReadSome(stuck_ms)) {
  }
  Outcome o;
  int status = 0;
  // A program still running once the terminal fell silent is stuck.
  for (int i = 0; i < stuck_ms / 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100000);
  // If the loop above has reaped the child, this call returns -1 rather than 0, so nothing is
  // killed and status keeps the loop's value.
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  // Includes what earlier waits read; err stays empty because the terminal merges both outputs.
  o.out = screen_;
  return o;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Every item below `root`, by relative name, described by kind, contents or
// target, modification time and, with `modes`, mode.
std::map<std::string, std::string> Describe(const fs::path& root, bool nanoseconds, bool modes) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat s;
    if (lstat(p.c_str(), &s) != 0) continue;
    std::ostringstream d;
    if (S_ISLNK(s.st_mode)) {
      d << "link " << fs::read_symlink(p).string();
    } else {
      // Folders and links get no modification time, so a difference there goes unreported. Modes
      // print in decimal: 0644 shows as 420.
      d << (S_ISDIR(s.st_mode) ? "folder" : "file");
      if (modes) d << " mode " << (s.st_mode & 07777);
      if (S_ISREG(s.st_mode)) {
        // The hash stands in for the contents to keep messages short; both trees are hashed in the
        // same process, so equal bytes give equal numbers.
        d << " mtime " << s.st_mtim.tv_sec << "." << (nanoseconds ? s.st_mtim.tv_nsec : 0) << " contents "
          << std::hash<std::string>{}(ReadFile(p)) << " size " << s.st_size;
      }
    }
    items[fs::relative(p, root).string()] = d.str();
  }
  return items;
}

}  // namespace

std::string CompareTrees(const fs::path& a, const fs::path& b, bool nanoseconds, bool modes) {
  const auto left = Describe(a, nanoseconds, modes);
  const auto right = Describe(b, nanoseconds, modes);
  // Maps iterate in name order. With x and y on the left and y and z on the right, the result is
  // "x is missing", and z is not mentioned.
  for (const auto& [name, description] : left) {
    const auto it = right.find(name);
    if (it == right.end()) return name + " is missing";
    if (it->second != description) return name + ": " + description + " vs " + it->second;
  }
  for (const auto& [name, description] : right) {
    if (!left.count(name)) return name + " is extra";
  }
  return "";
}

}  // namespace kavtest
