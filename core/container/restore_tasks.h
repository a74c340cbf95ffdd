// Tasks that restore files on other threads while the caller goes on
// collecting later files: threads of the caller's current pool (WorkerPool::
// Current), or of a pool of `threads` made for these tasks when it has none.
// Results are taken back oldest first, so the files come out in their order
// whatever order the tasks finish in.
//
// Each task comes with an estimate of the memory it holds until its result is
// taken (its input, its output, its working memory). A task may start when
// fewer than `threads` tasks are pending and its estimate fits beside theirs
// within `memory`, and always when none is pending: a genuine file whose
// restoring needs more than the budget must still come back, so it runs,
// alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <utility>

#include "core/common/types.h"
#include "core/common/worker_pool.h"

namespace mkav {

template <class Result>
class RestoreTasks {
 public:
  // `threads` under 1 counts as 1.
  RestoreTasks(std::size_t threads, u64 memory)
      : threads_(std::max<std::size_t>(threads, 1)),
        memory_(memory),
        pool_(PoolToWaitOn(static_cast<int>(std::min<std::size_t>(threads_, 1024)), &own_pool_)) {}
  // Waits for every task still pending and drops its result.
  ~RestoreTasks() {
    for (Pending& p : tasks_) p.result.wait();
  }
  RestoreTasks(const RestoreTasks&) = delete;
  RestoreTasks& operator=(const RestoreTasks&) = delete;

  // Whether a task estimated at `estimate` bytes may start now.
  bool Fits(u64 estimate) const {
    if (tasks_.empty()) return true;
    return tasks_.size() < threads_ && held_ <= memory_ && estimate <= memory_ - held_;
  }

  // Starts `task`, a callable returning Result, on a thread of the pool (on
  // this one when the pool can take no task). Only after Fits(estimate) said
  // yes: the sum of the estimates then never passes the budget or, for a task
  // alone, its own estimate.
  template <class Task>
  void Start(u64 estimate, Task task) {
    auto run = std::make_shared<std::packaged_task<Result()>>(std::move(task));
    tasks_.push_back({run->get_future(), estimate});
    held_ += estimate;
    try {
      pool_.Submit([run] { (*run)(); });
    } catch (const std::exception&) {
      (*run)();
    }
  }

  bool Empty() const { return tasks_.empty(); }
  // Tasks started whose result was not taken yet.
  std::size_t Count() const { return tasks_.size(); }

  // Waits for the oldest task and gives back its result, releasing its
  // estimate; an exception the task threw is thrown here.
  Result TakeOldest() {
    Pending oldest = std::move(tasks_.front());
    tasks_.pop_front();
    held_ -= oldest.estimate;
    return oldest.result.get();
  }

 private:
  struct Pending {
    std::future<Result> result;
    u64 estimate = 0;
  };

  const std::size_t threads_;
  const u64 memory_;
  std::unique_ptr<WorkerPool> own_pool_;  // when the caller has no pool
  WorkerPool& pool_;
  std::deque<Pending> tasks_;
  u64 held_ = 0;  // the estimates of the pending tasks
};

}  // namespace mkav
