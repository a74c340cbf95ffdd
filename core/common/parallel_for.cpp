#include "core/common/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "core/common/cancel_scope.h"
#include "core/common/worker_pool.h"

namespace mkav {
namespace {

// One loop's state, shared with its helper tasks. A helper that starts after
// the caller has closed the loop touches nothing else, so the caller waits
// only for the helpers that joined in, never for one still queued behind
// other work.
struct Loop {
  Loop(u64 count, const std::function<bool(u64)>& body) : count(count), body(body) {}

  // Takes indices until they run out or a body stops the loop.
  void Run() {
    try {
      while (running.load()) {
        const u64 k = next_index.fetch_add(1);
        if (k >= count) return;
        if (!body(k)) running.store(false);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
      running.store(false);
    }
  }

  // A helper task's whole work, under the caller's cancel flag.
  void Help() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
      ++helping;
    }
    const CancelScope scope(cancel);
    Run();
    std::lock_guard<std::mutex> lock(mutex);
    if (--helping == 0) done.notify_all();
  }

  // Called by the caller once its own Run returned.
  void CloseAndWait() {
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    done.wait(lock, [this] { return helping == 0; });
  }

  const u64 count;
  const std::function<bool(u64)>& body;
  const std::atomic<bool>* const cancel = ScopedCancel();
  std::atomic<bool> running{true};
  std::atomic<u64> next_index{0};
  std::mutex mutex;
  std::condition_variable done;
  int helping = 0;      // helpers inside Run
  bool closed = false;  // no helper may join any more
  std::exception_ptr failure;  // the first exception a body let out
};

}  // namespace

bool ParallelFor(u64 count, int threads, const std::function<bool(u64)>& body) {
  if (threads <= 1 || count <= 1) {
    for (u64 i = 0; i < count; ++i) {
      if (!body(i)) return false;
    }
    return true;
  }
  const u64 helpers = std::min<u64>(count, static_cast<u64>(threads)) - 1;
  std::unique_ptr<WorkerPool> own;
  WorkerPool* pool = WorkerPool::Current();
  if (pool == nullptr) {
    own = std::make_unique<WorkerPool>(static_cast<int>(helpers));
    pool = own.get();
  }
  const auto loop = std::make_shared<Loop>(count, body);
  try {
    const u64 offered = std::min<u64>(helpers, static_cast<u64>(pool->Size()));
    for (u64 h = 0; h < offered; ++h) pool->Submit([loop] { loop->Help(); });
  } catch (const std::exception&) {
    // The helpers already queued, and this thread, share the work.
  }
  loop->Run();
  loop->CloseAndWait();
  if (loop->failure) std::rethrow_exception(loop->failure);
  return loop->running.load();
}

}  // namespace mkav
