/*
 * Fills a buffer from the kernel's random generator.
 */
#include <sys/random.h>

#include <cerrno>

#include "core/container/crypt.h"

namespace mkav {

bool RandomBytes(u8* buffer, u64 n) {
  while (n > 0) {
    const ssize_t got = getrandom(buffer, n, 0);
    if (got < 0) {
      // A signal came before any bytes did; ask again.
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may deliver fewer bytes than asked.
    buffer += got;
    n -= static_cast<u64>(got);
  }
  return true;
}

}  // namespace mkav
