#include "tests/support/cancel_run.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace kavtest {

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::function<bool()> AfterCpuSeconds(double seconds) {
  const double until = ProcessCpuSeconds() + seconds;
  return [until] { return ProcessCpuSeconds() >= until; };
}

CancelRun CancelWhen(std::atomic<bool>& cancel, const std::function<bool()>& ready,
                     const std::function<void()>& call, const std::atomic<mkav::u64>* counter) {
  std::atomic<bool> returned{false};
  bool set = false;
  mkav::u64 counted = 0;
  std::thread watcher([&] {
    while (!returned.load() && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (returned.load()) return;
    cancel = true;
    // Read after the flag is up, so that nothing done before it counts.
    if (counter != nullptr) counted = counter->load();
    // Only a call still running after the flag went up saw it in time.
    set = !returned.load();
  });
  call();
  returned = true;
  watcher.join();
  CancelRun run;
  run.set_during_call = set;
  run.counter_at_flag = counted;
  return run;
}

}  // namespace kavtest
