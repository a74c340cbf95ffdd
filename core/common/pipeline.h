// The block pipeline of both directions: the calling thread reads blocks in a
// planned order and writes them strictly in index order while a pool of
// workers codes them; look-ahead is bounded by a memory limit and by four jobs
// per worker. `LongestFirst` plans the read order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "core/common/types.h"
#include "core/common/worker_pool.h"

namespace mkav {

// What one block occupies while in flight: `memory` bytes from its admission
// until its coding finishes, and `threads` workers (at least 1) while coded.
struct JobCost {
  u64 memory = 0;
  i32 threads = 1;
};

// Values of `PipelineJob::state`.
constexpr i32 kJobQueued = 0;
constexpr i32 kJobCoding = 1;
constexpr i32 kJobCoded = 2;

// The fields every job record carries for the pipeline. An instance's job type
// derives from it, adds its payload and is default-constructible. Only the
// pipeline writes these fields, except `index`, which the fill callback sets.
struct PipelineJob {
  u64 index = 0;     // block index
  u64 estimate = 0;  // JobCost::memory charged at admission
  i32 demand = 1;    // JobCost::threads
  u64 held = 0;      // bytes the coded job keeps until it is written
  i32 state = kJobQueued;
};

// Codes blocks 0 .. count-1 and writes them in index order; true when all
// were written.
// - cost(i) and cancelled() run on the calling thread under the pipeline's
//   lock and must be cheap; fill(i, job) (sets job.index, reads the input) and
//   write(i, job) run on the calling thread without it; work(job) and then
//   held(job) (bytes kept until written) run on one worker and never throw.
// - With threads < 2 or count < 2 every block is filled, worked and written in
//   index order on the calling thread; cost and held are not called and no
//   thread starts. Otherwise jobs are coded by tasks of the calling thread's
//   current pool (WorkerPool::Current; one of `threads` threads is made for
//   the call when it has none, or when the caller is itself one of the
//   pool's threads), at most `threads` workers' worth of demand at once;
//   blocks are read in `order` (a permutation of [0, count), normally from
//   `LongestFirst`; any other vector is ignored and blocks are read in index
//   order); a block is admitted while fewer than 4 * threads are read and not
//   written and its cost.memory fits under `memory`, and always when it is the
//   next to write or when no other block is queued or being coded. A worker
//   takes the oldest queued job whose demand fits the free threads; a job
//   demanding more than `threads` runs alone, and a demand below 1 counts as 1.
// - Job is named at the call: Pipeline<Compress::Job>(...).
// - false when fill or write returned false or cancelled() was true at an
//   admission; no later block is written, and no message is written here.
// - If an allocation of the pipeline fails, the pool can start no thread, or
//   fill, write, cost or cancelled throws, the jobs being coded finish, every
//   job is freed and the exception is rethrown.
template <class Job>
bool Pipeline(u64 count, i32 threads, u64 memory, const std::vector<u64>& order,
              const std::function<JobCost(u64)>& cost,
              const std::function<bool(u64, Job&)>& fill,
              const std::function<void(Job&)>& work,
              const std::function<u64(const Job&)>& held,
              const std::function<bool(u64, Job&)>& write,
              const std::function<bool()>& cancelled);

// The read order for `Pipeline`: the blocks whose cost (estimated work) is
// positive and at least half of one thread's share of the total, and for which
// eligible(i) holds, largest first and at most `threads` of them, then every
// other block in index order. Index order when threads <= 1 or fewer than two
// blocks. eligible is called only for blocks that pass the cost tests.
std::vector<u64> LongestFirst(const std::vector<double>& costs, i32 threads,
                              const std::function<bool(u64)>& eligible);

// True when `order` holds each of 0 .. count-1 exactly once.
bool IsPermutation(const std::vector<u64>& order, u64 count);

namespace pipeline_internal {

template <class Job>
struct Callbacks {
  const std::function<JobCost(u64)>& cost;
  const std::function<bool(u64, Job&)>& fill;
  const std::function<void(Job&)>& work;
  const std::function<u64(const Job&)>& held;
  const std::function<bool(u64, Job&)>& write;
  const std::function<bool()>& cancelled;
};

template <class Job>
bool SerialRun(u64 count, const Callbacks<Job>& cb) {
  for (u64 i = 0; i < count; ++i) {
    if (cb.cancelled()) return false;
    auto job = std::make_unique<Job>();
    if (!cb.fill(i, *job)) return false;
    cb.work(*job);
    if (!cb.write(i, *job)) return false;
  }
  return true;
}

// One threaded run. Every member below `changed_` is shared and touched only
// under `mutex_`; a job's payload belongs to whichever thread its state hands
// it to (the reader until queued, one worker while coding, the writer after).
template <class Job>
class ThreadedRun {
 public:
  // `order` null means index order.
  ThreadedRun(u64 count, i32 threads, u64 memory, const std::vector<u64>* order,
              const Callbacks<Job>& cb)
      : count_(count), threads_(threads), memory_(memory), order_(order), cb_(cb),
        slots_(count) {}

  bool Run() {
    std::unique_ptr<WorkerPool> own;
    pool_ = &PoolToWaitOn(threads_, &own);
    try {
      const bool result = ReadAndWrite();
      StopAndWait();
      return result;
    } catch (...) {
      StopAndWait();
      throw;
    }
  }

 private:
  // Ends the run: jobs handed to the pool and not yet begun are skipped, the
  // others finish; returns once no task of this run is left.
  void StopAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.wait(lock, [this] { return tasks_ == 0; });
  }

  // Hands every queued job that fits the free threads to a task of the pool.
  // A job the pool cannot take goes back to the queue, for a running task to
  // take when it finishes its own; with no task running, the pool's failure
  // is thrown. Under the lock.
  void Dispatch() {
    while (!stop_) {
      Job* job = TakeFitting();
      if (job == nullptr) return;
      try {
        pool_->Submit([this, job] { Code(job); });
        ++tasks_;
      } catch (...) {
        Requeue(job);
        if (tasks_ > 0) return;
        throw;
      }
    }
  }

  // A task of the pool: codes `job`, then the next queued job that fits as
  // long as there is one, handing any further fitting ones to tasks of their
  // own. Once the run stops, a job not yet begun is not coded.
  void Code(Job* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (job != nullptr) {
      u64 h = 0;
      if (!stop_) {
        lock.unlock();
        cb_.work(*job);
        h = cb_.held(*job);
        lock.lock();
      }
      busy_ -= job->demand;
      --active_;
      held_bytes_ = held_bytes_ - Charge(job->estimate) + Charge(h);
      job->held = h;
      job->state = kJobCoded;
      job = stop_ ? nullptr : TakeFitting();
      if (job != nullptr) {
        try {
          Dispatch();
        } catch (...) {
          // Requeued: this task, which goes on coding, takes it later.
        }
      }
      changed_.notify_all();
    }
    --tasks_;
    changed_.notify_all();
  }

  // Puts a job taken for coding back at the front of the queue.
  void Requeue(Job* job) {
    busy_ -= job->demand;
    job->state = kJobQueued;
    queue_.push_front(job);
  }

  // The oldest queued job that fits the free threads, taken off the queue and
  // marked as being coded; null when none fits.
  Job* TakeFitting() {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      Job* job = *it;
      if (busy_ == 0 || busy_ + job->demand <= threads_) {
        queue_.erase(it);
        job->state = kJobCoding;
        busy_ += job->demand;
        return job;
      }
    }
    return nullptr;
  }

  bool ReadAndWrite() {
    std::unique_lock<std::mutex> lock(mutex_);
    u64 i = 0;  // the next block to write
    for (;;) {
      if (slots_[i] && slots_[i]->state == kJobCoded) {
        const bool ok = WriteNext(i, lock);
        ++i;
        changed_.notify_all();
        if (i == count_ || !ok) return ok;
        continue;
      }
      if (next_ < count_) {
        const u64 r = order_ ? (*order_)[next_] : next_;
        if (Admissible(r, i)) {
          if (cb_.cancelled() || !Admit(r, lock)) return false;
          continue;
        }
      }
      changed_.wait(lock);
    }
  }

  // Writes block i, whose job is coded, and frees it.
  bool WriteNext(u64 i, std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<Job> job = std::move(slots_[i]);
    held_bytes_ -= Charge(job->held);
    --unwritten_;
    lock.unlock();
    const bool ok = cb_.write(i, *job);
    job.reset();
    lock.lock();
    return ok;
  }

  // The next block to write, and any block when nothing is queued or coded,
  // is never held back: either would otherwise wait forever.
  bool Admissible(u64 r, u64 i) {
    if (r == i || active_ == 0) return true;
    if (unwritten_ >= 4 * static_cast<u64>(threads_)) return false;
    const u64 need = cb_.cost(r).memory;
    return held_bytes_ <= memory_ && need <= memory_ - held_bytes_;
  }

  // What `bytes` adds to `held_bytes_`: anything over the limit counts as one
  // byte over it, which blocks the same admissions and keeps a few huge
  // estimates from wrapping the sum round to a small number.
  u64 Charge(u64 bytes) const { return bytes > memory_ ? memory_ + 1 : bytes; }

  // Reads block r into a new job and queues it; false when fill failed.
  bool Admit(u64 r, std::unique_lock<std::mutex>& lock) {
    const JobCost c = cb_.cost(r);
    lock.unlock();
    auto job = std::make_unique<Job>();
    job->estimate = c.memory;
    job->demand = std::max<i32>(c.threads, 1);
    job->state = kJobQueued;
    const bool ok = cb_.fill(r, *job);
    lock.lock();
    if (!ok) return false;
    queue_.push_back(job.get());
    held_bytes_ += Charge(c.memory);
    ++unwritten_;
    ++active_;
    slots_[r] = std::move(job);
    ++next_;
    Dispatch();
    return true;
  }

  const u64 count_;
  const i32 threads_;
  const u64 memory_;
  const std::vector<u64>* const order_;
  const Callbacks<Job>& cb_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Job>> slots_;  // the job read for each block
  std::deque<Job*> queue_;                   // admitted, not taken by a worker
  u64 next_ = 0;                             // position in the read order
  u64 unwritten_ = 0;                        // read and not written
  u64 active_ = 0;                           // read and not finished coding
  u64 held_bytes_ = 0;                       // charged bytes of the jobs in flight
  i32 busy_ = 0;  // summed demand of the jobs being coded
  bool stop_ = false;
  u64 tasks_ = 0;  // tasks of the pool running or about to run jobs of this run
  WorkerPool* pool_ = nullptr;
};

}  // namespace pipeline_internal

template <class Job>
bool Pipeline(u64 count, i32 threads, u64 memory, const std::vector<u64>& order,
              const std::function<JobCost(u64)>& cost,
              const std::function<bool(u64, Job&)>& fill,
              const std::function<void(Job&)>& work,
              const std::function<u64(const Job&)>& held,
              const std::function<bool(u64, Job&)>& write,
              const std::function<bool()>& cancelled) {
  static_assert(std::is_base_of_v<PipelineJob, Job>, "a job record derives from PipelineJob");
  const pipeline_internal::Callbacks<Job> cb{cost, fill, work, held, write, cancelled};
  if (threads < 2 || count < 2) return pipeline_internal::SerialRun(count, cb);
  const std::vector<u64>* read_order = IsPermutation(order, count) ? &order : nullptr;
  pipeline_internal::ThreadedRun<Job> run(count, threads, memory, read_order, cb);
  return run.Run();
}

}  // namespace mkav
