// Restore tasks held to a thread count and a memory budget: tasks whose
// estimates fit together run at once, tasks that do not fit run one after
// another, a task above the budget still runs (alone), and results come back
// in the order the tasks started.
#include "core/container/restore_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Counts the fake tasks running at once. A task waits until the count has
// reached `together` at some moment, so tasks meant to overlap really do
// (every case reaches its peak before any task must finish alone); the long
// wait only bounds a broken scheduler's test, it decides nothing.
class Overlap {
 public:
  explicit Overlap(int together) : together_(together) {}

  int Run(int index) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++running_;
    if (running_ > peak_) peak_ = running_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return peak_ >= together_; });
    --running_;
    return index;
  }
  int Peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  const int together_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int peak_ = 0;
};

TEST(RestoreTasks, EstimatesAreHeldToTheBudgetAndOneTaskAlwaysRuns) {
  struct Case {
    const char* what;
    std::size_t threads;
    u64 memory;
    std::vector<u64> estimates;
    std::string steps;  // "s" starts a task, "t" takes the oldest result
    int together;       // the most tasks running at once
  };
  const std::vector<Case> cases = {
      {"two that fit run together", 4, 100, {40, 50}, "s0 s1 t0 t1", 2},
      {"exactly the budget", 4, 100, {60, 40}, "s0 s1 t0 t1", 2},
      {"two that do not fit run one after another", 4, 100, {60, 50}, "s0 t0 s1 t1", 1},
      {"one above the budget runs alone", 4, 100, {500, 10}, "s0 t0 s1 t1", 1},
      {"one above the budget waits for the others", 4, 100, {10, 500, 10}, "s0 t0 s1 t1 s2 t2", 1},
      {"the third waits for the first", 4, 100, {60, 30, 30}, "s0 s1 t0 s2 t1 t2", 2},
      {"the thread count holds too", 2, 1000, {10, 10, 10}, "s0 s1 t0 s2 t1 t2", 2},
      {"a budget and an estimate of all ones", 3, kAllOnes, {1, 1, kAllOnes}, "s0 s1 t0 t1 s2 t2", 2},
      {"threads under 1 count as 1", 0, 1000, {1, 1}, "s0 t0 s1 t1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Overlap overlap(c.together);
    std::string steps;
    std::vector<int> results;
    {
      RestoreTasks<int> tasks(c.threads, c.memory);
      const auto take = [&] {
        const int r = tasks.TakeOldest();
        results.push_back(r);
        steps += " t" + std::to_string(r);
      };
      for (int i = 0; i < static_cast<int>(c.estimates.size()); ++i) {
        while (!tasks.Fits(c.estimates[i])) take();
        tasks.Start(c.estimates[i], [&overlap, i] { return overlap.Run(i); });
        steps += " s" + std::to_string(i);
      }
      while (!tasks.Empty()) take();
    }
    EXPECT_EQ(steps.substr(1), c.steps);
    EXPECT_EQ(overlap.Peak(), c.together);
    for (int i = 0; i < static_cast<int>(results.size()); ++i) EXPECT_EQ(results[i], i);
  }
}

TEST(RestoreTasks, TheTasksExceptionComesBackWithItsResult) {
  RestoreTasks<int> tasks(2, 100);
  tasks.Start(10, []() -> int { throw std::bad_alloc(); });
  tasks.Start(10, [] { return 7; });
  EXPECT_THROW(tasks.TakeOldest(), std::bad_alloc);
  EXPECT_TRUE(tasks.Fits(90)) << "the failed task's estimate is released";
  EXPECT_EQ(tasks.TakeOldest(), 7);
  EXPECT_TRUE(tasks.Empty());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
