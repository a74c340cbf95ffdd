#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/common/cancel_scope.h"
#include "core/common/parallel_for.h"
#include "core/common/thread_owned.h"
#include "core/common/worker_pool.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

std::atomic<int> g_owned_alive{0};

struct Counted {
  Counted() { ++g_owned_alive; }
  ~Counted() { --g_owned_alive; }
  int uses = 0;
};

// Workers' own scratch objects are one per thread, kept across calls on that
// thread, and freed when the thread ends (the Windows run-time must not
// free them through its own thread storage).
TEST(ThreadOwned, OnePerThreadFreedWhenTheThreadEnds) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> distinct{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        Counted& first = ThreadOwned<Counted>();
        for (int i = 0; i < 10; ++i) ++ThreadOwned<Counted>().uses;
        if (&first == &ThreadOwned<Counted>() && first.uses == 10) ++distinct;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(distinct.load(), 4);
    EXPECT_EQ(g_owned_alive.load(), 0) << "round " << round;
  }
}

TEST(ParallelFor, RunsEveryIndexOnce) {
  for (int threads : {0, 1, 2, 8}) {
    for (u64 count : {u64{0}, u64{1}, u64{3}, u64{1000}}) {
      std::vector<std::atomic<int>> runs(count);
      EXPECT_TRUE(ParallelFor(count, threads, [&](u64 i) {
        runs[i]++;
        return true;
      }));
      for (u64 i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << "/" << i;
    }
  }
}

TEST(ParallelFor, SerialRunsInOrderOnTheCaller) {
  std::vector<u64> seen;
  const auto caller = std::this_thread::get_id();
  EXPECT_FALSE(ParallelFor(5, 1, [&](u64 i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(i);
    return i < 2;
  }));
  EXPECT_EQ(seen, (std::vector<u64>{0, 1, 2}));
}

TEST(ParallelFor, UsesAtMostCountThreadsIncludingTheCaller) {
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<int> arrived{0};
  ParallelFor(3, 8, [&](u64) {
    {
      std::lock_guard<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
    }
    // Hold each index until all three run, so each is on its own thread.
    arrived++;
    while (arrived.load() < 3) std::this_thread::yield();
    return true;
  });
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids.count(std::this_thread::get_id()));
}

TEST(ParallelFor, FalseStopsIndicesNotYetHandedOut) {
  std::atomic<u64> ran{0};
  EXPECT_FALSE(ParallelFor(100000, 4, [&](u64 i) {
    ran++;
    return i != 0;
  }));
  EXPECT_LT(ran.load(), 100000u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

TEST(ParallelFor, RethrowsABodysExceptionOnTheCaller) {
  for (int threads : {1, 4}) {
    std::atomic<u64> ran{0};
    EXPECT_THROW(ParallelFor(10000, threads,
                             [&](u64 i) {
                               ran++;
                               if (i == 3) throw std::bad_alloc();
                               return true;
                             }),
                 std::bad_alloc);
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 4u) << "the serial loop stops at the throw";
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Every task runs once, on a thread of the pool, and however many tasks come
// the pool starts no more threads than its size.
TEST(WorkerPool, RunsEveryTaskOnAtMostItsThreads) {
  for (int size : {0, 1, 3}) {
    SCOPED_TRACE(size);
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<int> ran{0};
    const u64 before = PoolThreadsStarted();
    {
      WorkerPool pool(size);
      EXPECT_EQ(pool.Size(), std::max(size, 1));
      for (int t = 0; t < 300; ++t) {
        pool.Submit([&] {
          ++ran;
          std::lock_guard<std::mutex> lock(m);
          ids.insert(std::this_thread::get_id());
        });
      }
    }  // the destructor runs what is still queued
    EXPECT_EQ(ran.load(), 300);
    EXPECT_GE(ids.size(), 1u);
    EXPECT_LE(ids.size(), static_cast<std::size_t>(std::max(size, 1)));
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    EXPECT_LE(PoolThreadsStarted() - before, static_cast<u64>(std::max(size, 1)));
  }
}

TEST(WorkerPool, CurrentIsThePoolOfItsThreadOrOfAScope) {
  EXPECT_EQ(WorkerPool::Current(), nullptr);
  WorkerPool pool(2);
  {
    const PoolScope scope(&pool);
    EXPECT_EQ(WorkerPool::Current(), &pool);
    EXPECT_FALSE(pool.IsOwnThread());
    std::unique_ptr<WorkerPool> own;
    EXPECT_EQ(&PoolToWaitOn(4, &own), &pool) << "the caller's pool";
    EXPECT_EQ(own, nullptr);
  }
  EXPECT_EQ(WorkerPool::Current(), nullptr);
  std::promise<bool> seen;
  pool.Submit([&] {
    std::unique_ptr<WorkerPool> own;
    // Waiting on its own pool could hold the thread its tasks need.
    const bool separate = &PoolToWaitOn(4, &own) == own.get() && own->Size() == 4;
    seen.set_value(WorkerPool::Current() == &pool && pool.IsOwnThread() && separate);
  });
  EXPECT_TRUE(seen.get_future().get());
}

// A loop run where a pool is current borrows its threads and starts none.
TEST(ParallelFor, RunsOnTheCurrentPool) {
  WorkerPool pool(3);
  const PoolScope scope(&pool);
  const u64 before = PoolThreadsStarted();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::atomic<int>> runs(500);
    EXPECT_TRUE(ParallelFor(runs.size(), 8, [&](u64 i) {
      runs[i]++;
      return true;
    }));
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  }
  EXPECT_LE(PoolThreadsStarted() - before, 3u);
}

// The threads that help a loop work under the caller's cancel flag, and
// leave it when they are done.
TEST(ParallelFor, HelpersTakeTheCallersCancelFlag) {
  const std::atomic<bool> flag{false};
  WorkerPool pool(3);
  const PoolScope pool_scope(&pool);
  std::atomic<int> wrong{0};
  {
    const CancelScope scope(&flag);
    ParallelFor(400, 4, [&](u64) {
      if (ScopedCancel() != &flag) ++wrong;
      return true;
    });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ScopedCancel(), nullptr);
  std::promise<const std::atomic<bool>*> seen;
  pool.Submit([&] { seen.set_value(ScopedCancel()); });
  EXPECT_EQ(seen.get_future().get(), nullptr) << "a pool thread keeps no flag after a loop";
}

// A loop on the only thread of its pool does every index itself: its helpers
// stay queued behind it, and it does not wait for them.
TEST(ParallelFor, OnTheOnlyThreadOfItsPoolDoesNotWaitForQueuedHelpers) {
  WorkerPool pool(1);
  std::promise<u64> done;
  pool.Submit([&] {
    std::atomic<u64> sum{0};
    ParallelFor(100, 4, [&](u64 i) {
      sum += i;
      return true;
    });
    done.set_value(sum.load());
  });
  EXPECT_EQ(done.get_future().get(), 4950u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
