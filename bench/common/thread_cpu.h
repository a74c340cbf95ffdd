// The calling thread's CPU time in seconds: speeds measured with it do not
// depend on how busy the other cores are.
#pragma once

#include <ctime>

inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
