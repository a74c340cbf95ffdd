#include "core/common/muted_stderr.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace mkav {
namespace {

thread_local int t_muted = 0;

// The write side of the stream that takes stderr's place: a muted thread's
// bytes are taken and dropped, anyone else's go to descriptor 2 whole.
ssize_t Route(void*, const char* data, size_t n) {
  if (t_muted > 0) return static_cast<ssize_t>(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t written = ::write(STDERR_FILENO, data + done, n - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(written);
  }
  return static_cast<ssize_t>(n);
}

// Unbuffered like the stream it replaces, so that every message goes out
// when it is printed and in one piece. The old stream stays open: a thread
// that read the pointer before the exchange still writes through it.
void Install() {
  cookie_io_functions_t io{};
  io.write = Route;
  std::FILE* routed = fopencookie(nullptr, "w", io);
  if (routed == nullptr) return;  // nothing is muted then, and nothing lost
  std::setvbuf(routed, nullptr, _IONBF, 0);
  std::fflush(stderr);
  stderr = routed;
}

}  // namespace

MutedStderr::MutedStderr() {
  static std::once_flag installed;
  std::call_once(installed, Install);
  ++t_muted;
}

MutedStderr::~MutedStderr() { --t_muted; }

}  // namespace mkav
