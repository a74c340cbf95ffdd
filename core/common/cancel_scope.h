// The cancel flag of the job a thread works for, for code too deep to be
// handed it (the math codec's discovery and planning, the rebuilding of
// deflate streams): a CancelScope sets it for the length of a call, and long
// loops ask Cancelling(). ParallelFor hands the caller's flag on to the
// threads that help it.
#pragma once

#include <atomic>

namespace mkav {

// Makes `cancel` (may be null: nothing cancels) the calling thread's flag
// until the scope ends, then restores the one before.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* cancel);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* const previous_;
};

// The calling thread's flag; null when no scope gave one.
const std::atomic<bool>* ScopedCancel();

// True when the calling thread's flag is set.
bool Cancelling();

}  // namespace mkav
