// One pool of threads for a whole job. Extraction makes one of -T threads and
// runs everything on it: the block pipeline's decoding, the loops of
// ParallelFor and the rebuilding and restoring of files. A job then never has
// more threads than it was given, and each thread makes its own scratch memory
// once for the job rather than once for every small task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/types.h"

namespace mkav {

class WorkerPool {
 public:
  // At most `threads` threads (under 1 counts as 1), each started only when a
  // task finds every running one busy.
  explicit WorkerPool(int threads);
  // Runs every task still queued, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`, which must not throw, to run on a thread of the pool; tasks
  // start in the order they were queued. Throws std::system_error when the
  // pool has no thread and cannot start one, std::bad_alloc when the queue
  // cannot grow; the task is then not queued. A thread that cannot be started
  // while others run leaves the task to them.
  void Submit(std::function<void()> task);

  // The most threads the pool runs.
  int Size() const { return size_; }
  // Threads this pool has started so far.
  int Started() const { return started_.load(); }

  // The pool the calling thread is a thread of, else the one a PoolScope gave
  // it; null when neither.
  static WorkerPool* Current();
  // Whether the calling thread is one of this pool's own.
  bool IsOwnThread() const;

 private:
  void Loop();

  const int size_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int waiting_ = 0;  // threads waiting for a task
  bool stop_ = false;
  std::atomic<int> started_{0};
};

// Makes `pool` the calling thread's current pool until the scope ends, so
// that what the thread starts (a pipeline, a loop, a rebuild) runs on it.
class PoolScope {
 public:
  explicit PoolScope(WorkerPool* pool);
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  WorkerPool* const previous_;
};

// The pool for work that the calling thread hands out and then waits for: the
// current pool, unless the caller is one of its own threads (waiting there
// could hold the last thread its tasks need); otherwise a pool of `threads`
// made in `own`, which must outlive the work.
WorkerPool& PoolToWaitOn(int threads, std::unique_ptr<WorkerPool>* own);

// Threads started by every pool of the process so far.
u64 PoolThreadsStarted();

}  // namespace mkav
