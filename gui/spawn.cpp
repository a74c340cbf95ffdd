/*
 * Starts other programs in two ways, both resolving argv[0] through FindProgram in this process
 * before anything is forked or spawned. A detached start forks twice, so that only a short-lived
 * middle process needs waiting for. A captured run spawns one child, drains a pipe until end of
 * file and then collects the exit status.
 */
#include "gui/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace plat {
namespace {

// The pointers borrow the strings' own buffers, so `words` must outlive the result and stay
// unchanged. The closing null is how exec finds the end of the arguments.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

int Wait(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait; only other errors give up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.empty()) return std::string();
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t at = 0;
  // `<=` lets a trailing ':' yield one last empty entry, which, like "::" in the middle, means the
  // current directory.
  while (at <= dirs.size()) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::string();
}

bool StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return false;
  std::vector<std::string> words = argv;
  // Built before the fork because it allocates memory, which the child may not do.
  const std::vector<char*> pointers = Pointers(words);
  // Between fork and exec only async-signal-safe calls: the process may
  // run other threads. The middle process leaves at once, so the program
  // is adopted by init and never waited for here.
  const pid_t middle = fork();
  if (middle < 0) return false;
  if (middle == 0) {
    setsid();
    const pid_t child = fork();
    if (child == 0) {
      execv(program.c_str(), pointers.data());
      _exit(127);
    }
    _exit(child < 0 ? 1 : 0);
  }
  return Wait(middle) == 0;
}

int RunCapture(const std::vector<std::string>& argv, std::string* out) {
  out->clear();
  if (argv.empty()) return -1;
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) return -1;
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy made by dup2 on standard
  // output lacks the flag and survives.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> words = argv;
  const std::vector<char*> pointers = Pointers(words);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, read below would never report end of file.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return -1;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  // Waiting comes after draining: a child blocked on a full pipe would never exit.
  return Wait(pid);
}

}  // namespace plat
