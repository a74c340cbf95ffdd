// Cancelling a running call from another thread, judged by the work done
// rather than by the clock: the caller reads the progress counter the call
// keeps when the flag is set and again when the call returns, so that the
// verdict counts what the code did after the flag in its own units (bytes,
// steps, slices) and passes or fails alike on an idle and on a loaded
// machine. Processor time only places the flag in calls that count nothing,
// and guards against hangs.
#pragma once

#include <atomic>
#include <functional>

#include "core/common/types.h"

namespace kavtest {

// Processor seconds used so far by all threads of this process.
double ProcessCpuSeconds();

// A condition that holds once this process has used `seconds` more
// processor time than when the condition was made.
std::function<bool()> AfterCpuSeconds(double seconds);

struct CancelRun {
  bool set_during_call = false;  // the watcher set the flag before it saw the call return
  mkav::u64 counter_at_flag = 0;  // the progress counter read just after the flag was set
};

// Runs `call` on the calling thread while a watcher thread polls `ready`
// (every millisecond) and, once it holds, sets `cancel`. When the call
// returns first, the flag is left alone and `set_during_call` stays false.
// `counter`, when given, is read right after the flag is set.
CancelRun CancelWhen(std::atomic<bool>& cancel, const std::function<bool()>& ready,
                     const std::function<void()>& call, const std::atomic<mkav::u64>* counter = nullptr);

}  // namespace kavtest
