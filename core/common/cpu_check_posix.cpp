// Built for the x86-64 baseline, like the check that calls it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/common/cpu_check_system.h"

namespace mkav {

void EndRefused(const char* refusal) {
  if (fcntl(STDERR_FILENO, F_GETFD) != -1) {
    std::fputs(refusal, stderr);
    std::fflush(stderr);
  }
  _exit(1);
}

}  // namespace mkav
