#include "core/common/worker_pool.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace mkav {
namespace {

thread_local WorkerPool* t_own = nullptr;    // the pool whose thread this is
thread_local WorkerPool* t_scoped = nullptr; // the one a PoolScope gave
std::atomic<u64> g_started{0};

}  // namespace

WorkerPool::WorkerPool(int threads) : size_(threads < 1 ? 1 : threads) {
  threads_.reserve(static_cast<std::size_t>(size_));
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(task));
  // A waiting thread takes the task; threads notified earlier each take one
  // of the tasks before it.
  if (static_cast<std::size_t>(waiting_) >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_.size() >= static_cast<std::size_t>(size_)) return;
  try {
    threads_.emplace_back([this] { Loop(); });
    started_.fetch_add(1);
    g_started.fetch_add(1);
  } catch (const std::system_error&) {
    if (!threads_.empty()) return;
    queue_.pop_back();
    throw;
  }
}

void WorkerPool::Loop() {
  t_own = this;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stop_) {
      ++waiting_;
      wake_.wait(lock);
      --waiting_;
    }
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the next task is taken
    lock.lock();
  }
}

WorkerPool* WorkerPool::Current() { return t_own != nullptr ? t_own : t_scoped; }

bool WorkerPool::IsOwnThread() const { return t_own == this; }

PoolScope::PoolScope(WorkerPool* pool) : previous_(t_scoped) { t_scoped = pool; }

PoolScope::~PoolScope() { t_scoped = previous_; }

WorkerPool& PoolToWaitOn(int threads, std::unique_ptr<WorkerPool>* own) {
  WorkerPool* current = WorkerPool::Current();
  if (current != nullptr && !current->IsOwnThread()) return *current;
  *own = std::make_unique<WorkerPool>(threads);
  return **own;
}

u64 PoolThreadsStarted() { return g_started.load(); }

}  // namespace mkav
