#include "core/common/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/worker_pool.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

struct TestJob : PipelineJob {
  TestJob() { ++live; }
  ~TestJob() { --live; }
  TestJob(const TestJob&) = delete;
  TestJob& operator=(const TestJob&) = delete;

  static inline std::atomic<int> live{0};
  Bytes data;
  std::thread::id worker;
};

std::vector<u64> Identity(u64 n) {
  std::vector<u64> v(n);
  std::iota(v.begin(), v.end(), u64{0});
  return v;
}

void SleepMicros(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// Waits for `done`, giving up after a minute (far beyond what the pipeline
// needs on a loaded machine): a broken pipeline then fails the test instead
// of hanging it.
template <class F>
bool WaitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    SleepMicros(50);
  }
  return true;
}

// Runs `Pipeline` over `count` blocks; work reverses each block's payload and
// held reports half the estimate. The callbacks record what the caller can
// see: the fill and write orders, and, from their own account of the bytes and
// jobs in flight, every admission past the limits that was not forced and
// every moment more threads were coding than allowed.
class Harness {
 public:
  Harness(u64 count, i32 threads)
      : costs(count, JobCost{1, 1}), order(Identity(count)), count_(count), threads_(threads) {}

  std::vector<JobCost> costs;
  u64 memory = kAllOnes;
  std::vector<u64> order;
  std::vector<Bytes> inputs;  // one payload per block, or none
  std::function<bool(u64 nth)> fill_ok = [](u64) { return true; };
  std::function<bool(u64 index)> write_ok = [](u64) { return true; };
  std::function<bool(u64 fills)> cancel = [](u64) { return false; };
  std::function<void(u64 calls)> on_cost = [](u64) {};
  std::function<void(const TestJob&)> during_work = [](const TestJob&) {};

  std::vector<u64> filled;   // in fill order
  std::vector<u64> written;  // in write order
  Bytes output;
  u64 fill_calls = 0;
  u64 cost_calls = 0;
  u64 cancel_calls = 0;
  u64 max_unwritten = 0;
  int bound_breaks = 0;
  bool foreign_caller = false;
  std::atomic<u64> fills{0};
  std::atomic<u64> started{0};

  bool Run() {
    caller_ = std::this_thread::get_id();
    return Pipeline<TestJob>(
        count_, threads_, memory, order, [this](u64 i) { return Cost(i); },
        [this](u64 i, TestJob& job) { return Fill(i, job); },
        [this](TestJob& job) { Work(job); }, [this](const TestJob& job) { return Held(job); },
        [this](u64 i, TestJob& job) { return Write(i, job); }, [this] { return Cancelled(); });
  }

  // What every run, failed or not, must leave behind.
  void ExpectClean() {
    EXPECT_EQ(TestJob::live.load(), 0) << "jobs not freed";
    std::lock_guard<std::mutex> lock(m_);
    EXPECT_EQ(works_finished_, started.load()) << "a worker still coding";
    EXPECT_EQ(written, Identity(written.size())) << "not written in index order";
    EXPECT_FALSE(foreign_caller) << "fill, write, cost or cancelled off the calling thread";
    EXPECT_FALSE(held_elsewhere_) << "held not on the thread that worked the job";
    EXPECT_EQ(crowded_, 0) << "more threads coding than allowed";
    EXPECT_EQ(bound_breaks, 0) << "unforced admission past a limit";
    EXPECT_LE(worker_ids_.size(), static_cast<std::size_t>(std::max(threads_, 1)));
    if (Threaded()) {
      EXPECT_EQ(worker_ids_.count(caller_), 0u) << "coded on the calling thread";
    }
  }

  u64 held_calls() {
    std::lock_guard<std::mutex> lock(m_);
    return held_calls_;
  }
  std::set<std::thread::id> worker_ids() {
    std::lock_guard<std::mutex> lock(m_);
    return worker_ids_;
  }
  std::thread::id caller() const { return caller_; }

 private:
  bool Threaded() const { return threads_ >= 2 && count_ >= 2; }
  void CheckCaller() { foreign_caller |= std::this_thread::get_id() != caller_; }

  JobCost Cost(u64 i) {
    CheckCaller();
    on_cost(++cost_calls);
    return costs[i];
  }

  bool Cancelled() {
    CheckCaller();
    ++cancel_calls;
    return cancel(filled.size());
  }

  bool Fill(u64 i, TestJob& job) {
    CheckCaller();
    if (!fill_ok(fill_calls++)) return false;
    job.index = i;
    if (!inputs.empty()) job.data = inputs[i];
    std::lock_guard<std::mutex> lock(m_);
    const u64 unwritten = filled.size() + 1 - written.size();
    const bool forced = i == written.size() || active_ == 0;
    const bool fits =
        over_ == 0 && job.estimate <= memory && in_flight_ <= memory - job.estimate;
    if (Threaded() && !forced && (!fits || unwritten > 4 * static_cast<u64>(threads_))) {
      ++bound_breaks;
    }
    max_unwritten = std::max(max_unwritten, unwritten);
    Charge(job.estimate, true);
    ++active_;
    filled.push_back(i);
    ++fills;
    return true;
  }

  void Work(TestJob& job) {
    job.worker = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(m_);
      worker_ids_.insert(job.worker);
      coding_demand_ += job.demand;
      ++coding_;
      if (job.demand < 1 || (coding_demand_ > std::max(threads_, 1) && coding_ > 1)) ++crowded_;
    }
    ++started;
    during_work(job);
    std::reverse(job.data.begin(), job.data.end());
    std::lock_guard<std::mutex> lock(m_);
    coding_demand_ -= job.demand;
    --coding_;
    ++works_finished_;
  }

  u64 Held(const TestJob& job) {
    const u64 h = job.estimate / 2;
    std::lock_guard<std::mutex> lock(m_);
    held_elsewhere_ |= std::this_thread::get_id() != job.worker;
    ++held_calls_;
    Charge(job.estimate, false);
    Charge(h, true);
    --active_;
    return h;
  }

  // Adds or removes bytes in flight, under m_. Amounts over the limit are
  // counted apart so that no sum wraps.
  void Charge(u64 bytes, bool add) {
    if (bytes > memory) {
      over_ += add ? 1 : -1;
    } else {
      in_flight_ = add ? in_flight_ + bytes : in_flight_ - bytes;
    }
  }

  bool Write(u64 i, TestJob& job) {
    CheckCaller();
    written.push_back(i);
    output.insert(output.end(), job.data.begin(), job.data.end());
    {
      std::lock_guard<std::mutex> lock(m_);
      Charge(job.held, false);
    }
    return write_ok(i);
  }

  const u64 count_;
  const i32 threads_;
  std::thread::id caller_;

  std::mutex m_;  // guards the members below, which workers touch
  u64 in_flight_ = 0;  // bytes in flight, amounts over the limit aside
  int over_ = 0;       // amounts over the limit in flight
  u64 active_ = 0;
  i32 coding_demand_ = 0;
  int coding_ = 0;
  int crowded_ = 0;
  u64 works_finished_ = 0;
  u64 held_calls_ = 0;
  bool held_elsewhere_ = false;
  std::set<std::thread::id> worker_ids_;
};

// The payloads the harness reverses: the first `count` of 120 blocks cut
// from the real samples at uneven lengths.
std::vector<Bytes> SampleBlocks(u64 count) {
  static const std::vector<Bytes> cut = [] {
    Bytes all;
    for (const kavtest::Sample& s : kavtest::AllSamples(1 << 16)) {
      all.insert(all.end(), s.data.begin(), s.data.end());
    }
    std::mt19937_64 rng(7);
    std::vector<Bytes> blocks;
    std::size_t at = 0;
    for (int i = 0; i < 120; ++i) {
      const std::size_t n = std::min<std::size_t>(rng() % 6000, all.size() - at);
      blocks.emplace_back(all.begin() + at, all.begin() + at + n);
      at += n;
    }
    return blocks;
  }();
  return std::vector<Bytes>(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(count));
}

// What writing the blocks in index order must produce.
Bytes ReversedInOrder(const std::vector<Bytes>& blocks) {
  Bytes out;
  for (const Bytes& b : blocks) out.insert(out.end(), b.rbegin(), b.rend());
  return out;
}

TEST(Pipeline, NoBlocksCallsNothing) {
  Harness h(0, 4);
  EXPECT_TRUE(h.Run());
  EXPECT_EQ(h.fill_calls + h.cost_calls + h.cancel_calls + h.written.size(), 0u);
  EXPECT_EQ(h.started.load(), 0u);
  h.ExpectClean();
}

TEST(Pipeline, SerialRunIsInIndexOrderOnTheCaller) {
  struct Case {
    u64 count;
    i32 threads;
  };
  for (const Case& c : {Case{1, 8}, Case{6, 1}, Case{6, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + " blocks, " + std::to_string(c.threads) + " threads");
    Harness h(c.count, c.threads);
    std::reverse(h.order.begin(), h.order.end());
    h.inputs = SampleBlocks(c.count);
    EXPECT_TRUE(h.Run());
    EXPECT_EQ(h.filled, Identity(c.count));
    EXPECT_EQ(h.written, Identity(c.count));
    EXPECT_EQ(h.output, ReversedInOrder(h.inputs));
    EXPECT_EQ(h.worker_ids(), std::set<std::thread::id>{h.caller()});
    EXPECT_EQ(h.cost_calls, 0u);
    EXPECT_EQ(h.held_calls(), 0u);
    h.ExpectClean();
  }
}

TEST(Pipeline, ReadsInTheGivenOrderAndWritesInIndexOrder) {
  const u64 count = 120;
  const std::vector<Bytes> blocks = SampleBlocks(count);
  std::vector<double> sizes;
  for (const Bytes& b : blocks) sizes.push_back(static_cast<double>(b.size()));
  std::vector<u64> shuffled = Identity(count);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(3));
  std::vector<u64> reversed = Identity(count);
  std::reverse(reversed.begin(), reversed.end());

  for (i32 threads : {2, 3, 8}) {
    const std::vector<u64> longest = LongestFirst(sizes, threads, [](u64) { return true; });
    for (const std::vector<u64>& order : {Identity(count), reversed, shuffled, longest}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, first read " + std::to_string(order[0]));
      Harness h(count, threads);
      h.order = order;
      h.inputs = blocks;
      // Uneven coding times make workers finish out of order.
      h.during_work = [](const TestJob& job) {
        SleepMicros(static_cast<int>((job.index * 7919) % 300));
      };
      EXPECT_TRUE(h.Run());
      EXPECT_EQ(h.filled, order);
      EXPECT_EQ(h.written, Identity(count));
      EXPECT_EQ(h.output, ReversedInOrder(blocks));
      EXPECT_EQ(h.held_calls(), count);
      h.ExpectClean();
    }
  }
}

// A run codes on the caller's pool, which may be smaller than its thread
// count, and starts no thread of its own; started on a thread of that pool,
// it makes a pool of its own rather than wait on the thread it holds.
TEST(Pipeline, CodesOnTheCallersPool) {
  const u64 count = 60;
  const std::vector<Bytes> blocks = SampleBlocks(count);
  for (int pool_size : {1, 2, 4}) {
    SCOPED_TRACE(pool_size);
    WorkerPool pool(pool_size);
    {
      const PoolScope scope(&pool);
      const u64 before = PoolThreadsStarted();
      Harness h(count, 4);
      h.inputs = blocks;
      EXPECT_TRUE(h.Run());
      EXPECT_EQ(h.output, ReversedInOrder(blocks));
      EXPECT_LE(h.worker_ids().size(), static_cast<std::size_t>(pool_size));
      EXPECT_LE(PoolThreadsStarted() - before, static_cast<u64>(pool_size));
      h.ExpectClean();
    }
    std::promise<bool> from_task;
    pool.Submit([&] {
      Harness h(count, 2);
      h.inputs = blocks;
      const bool ok = h.Run() && h.output == ReversedInOrder(blocks);
      h.ExpectClean();
      from_task.set_value(ok);
    });
    EXPECT_TRUE(from_task.get_future().get());
  }
}

TEST(Pipeline, ReadsAtMostFourJobsPerThreadAhead) {
  const u64 count = 100;
  const std::vector<u64> order =
      LongestFirst(std::vector<double>(count, 1.0), 2, [](u64) { return true; });
  ASSERT_EQ(order, Identity(count));
  Harness h(count, 2);
  h.order = order;
  // Block 0 stays in coding until the reader has gone as far ahead as it may.
  h.during_work = [&h](const TestJob& job) {
    if (job.index == 0) WaitFor([&h] { return h.fills.load() >= 8; });
  };
  EXPECT_TRUE(h.Run());
  EXPECT_EQ(h.filled, order);
  EXPECT_EQ(h.max_unwritten, 8u);
  h.ExpectClean();
}

TEST(Pipeline, KeepsInFlightBytesWithinTheLimit) {
  struct Case {
    const char* name;
    std::vector<u64> costs;  // repeated over the blocks
    u64 memory;
    bool reversed;
    u64 largest;  // the one block costing all the address space, if any
  };
  const u64 none = kAllOnes;
  const Case cases[] = {
      {"mixed costs", {10, 60, 25, 40, 15, 55}, 100, false, none},
      {"mixed costs read backwards", {10, 60, 25, 40, 15, 55}, 100, true, none},
      {"every block over the limit", {1000}, 10, false, none},
      {"every block over the limit read backwards", {1000}, 10, true, none},
      {"no memory at all", {1}, 0, true, none},
      {"one block of the largest cost", {1, 2, 3}, 10, true, 46},
  };
  const u64 count = 48;
  const std::vector<Bytes> blocks = SampleBlocks(count);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(count, 4);
    for (u64 i = 0; i < count; ++i) h.costs[i] = JobCost{c.costs[i % c.costs.size()], 1};
    if (c.largest != none) h.costs[c.largest].memory = kAllOnes;
    h.memory = c.memory;
    if (c.reversed) std::reverse(h.order.begin(), h.order.end());
    h.inputs = blocks;
    h.during_work = [](const TestJob& job) {
      SleepMicros(static_cast<int>((job.index * 31) % 200));
    };
    EXPECT_TRUE(h.Run());
    EXPECT_EQ(h.output, ReversedInOrder(blocks));
    h.ExpectClean();
  }
}

TEST(Pipeline, NextBlockToWriteIsAdmittedOverTheLimit) {
  Harness h(4, 2);
  h.costs.assign(4, JobCost{10, 1});
  h.memory = 10;
  h.order = {1, 0, 2, 3};
  std::atomic<bool> admitted{false};
  // Block 1 fills the limit; block 0 must still be read while 1 is coded.
  h.during_work = [&](const TestJob& job) {
    if (job.index == 1) admitted = WaitFor([&h] { return h.fills.load() >= 2; });
  };
  EXPECT_TRUE(h.Run());
  EXPECT_TRUE(admitted.load());
  h.ExpectClean();
}

TEST(Pipeline, JobsShareTheThreadsByDemand) {
  // 5 exceeds the 3 threads and must run alone; 0 and -2 count as 1.
  const i32 demands[] = {1, 2, 5, 1, 3, 1, 0, 1, 4, -2, 2, 1};
  const u64 count = 60;
  Harness h(count, 3);
  for (u64 i = 0; i < count; ++i) h.costs[i] = JobCost{1, demands[i % std::size(demands)]};
  h.during_work = [](const TestJob&) { SleepMicros(200); };
  EXPECT_TRUE(h.Run());
  EXPECT_EQ(h.written.size(), count);
  h.ExpectClean();
}

TEST(Pipeline, SmallJobPassesAWideJobWaitingForThreads) {
  Harness h(3, 2);
  h.costs = {{1, 1}, {1, 2}, {1, 1}};
  std::mutex m;
  std::vector<u64> starts;
  std::atomic<bool> passed{false};
  h.during_work = [&](const TestJob& job) {
    {
      std::lock_guard<std::mutex> lock(m);
      starts.push_back(job.index);
    }
    // Block 1 needs both threads; block 2, read after it, must not wait.
    if (job.index == 0) passed = WaitFor([&] { return h.started.load() >= 2; });
  };
  EXPECT_TRUE(h.Run());
  EXPECT_TRUE(passed.load());
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts.back(), 1u);
  h.ExpectClean();
}

enum class Failure { kFill, kWrite, kCancel };

TEST(Pipeline, FailureEndsTheRunWithNothingWrittenAfterIt) {
  struct Case {
    const char* name;
    Failure kind;
    u64 at;  // the fill call, the written index, or the fills before the cancel
  };
  const u64 count = 20;
  const Case cases[] = {
      {"fill fails on the third admission", Failure::kFill, 2},
      {"fill fails on the first", Failure::kFill, 0},
      {"write fails", Failure::kWrite, 3},
      {"write of the last block fails", Failure::kWrite, count - 1},
      {"cancelled after five reads", Failure::kCancel, 5},
      {"cancelled at once", Failure::kCancel, 0},
  };
  for (i32 threads : {1, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      Harness h(count, threads);
      if (c.kind == Failure::kFill) h.fill_ok = [&c](u64 nth) { return nth != c.at; };
      if (c.kind == Failure::kWrite) h.write_ok = [&c](u64 i) { return i != c.at; };
      if (c.kind == Failure::kCancel) h.cancel = [&c](u64 fills) { return fills >= c.at; };
      // Workers are still coding when the failure comes.
      h.during_work = [](const TestJob&) { SleepMicros(1000); };
      EXPECT_FALSE(h.Run());
      switch (c.kind) {
        case Failure::kFill:
          EXPECT_EQ(h.fill_calls, c.at + 1);
          EXPECT_LE(h.written.size(), c.at);
          break;
        case Failure::kWrite:
          EXPECT_EQ(h.written, Identity(c.at + 1));
          break;
        case Failure::kCancel:
          EXPECT_EQ(h.fill_calls, c.at);
          EXPECT_LE(h.written.size(), c.at);
          break;
      }
      h.ExpectClean();
    }
  }
}

TEST(Pipeline, ExceptionStopsAndJoinsTheWorkers) {
  struct Case {
    const char* name;
    bool threaded_only;  // the serial run asks no cost
    void (*arm)(Harness&);
  };
  const Case cases[] = {
      {"fill out of memory", false,
       [](Harness& h) {
         h.fill_ok = [](u64 nth) {
           if (nth == 2) throw std::bad_alloc();
           return true;
         };
       }},
      {"write throws", false,
       [](Harness& h) {
         h.write_ok = [](u64 i) {
           if (i == 1) throw std::runtime_error("write");
           return true;
         };
       }},
      {"cost throws", true,
       [](Harness& h) {
         h.on_cost = [](u64 calls) {
           if (calls == 4) throw std::runtime_error("cost");
         };
       }},
      {"cancelled throws", false,
       [](Harness& h) {
         h.cancel = [](u64 fills) {
           if (fills == 3) throw std::runtime_error("cancelled");
           return false;
         };
       }},
  };
  for (i32 threads : {1, 3}) {
    for (const Case& c : cases) {
      if (threads == 1 && c.threaded_only) continue;
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      Harness h(20, threads);
      c.arm(h);
      h.during_work = [](const TestJob&) { SleepMicros(1000); };
      EXPECT_ANY_THROW(h.Run());
      h.ExpectClean();
    }
  }
}

TEST(Pipeline, OrderThatIsNoPermutationIsReadInIndexOrder) {
  const std::vector<std::vector<u64>> orders = {
      {}, {5, 4, 3, 2, 1}, {5, 4, 3, 2, 1, 0, 6}, {5, 4, 3, 2, 1, 1}, {5, 4, 3, 2, 1, 6}};
  for (const std::vector<u64>& order : orders) {
    SCOPED_TRACE(testing::PrintToString(order));
    Harness h(6, 2);
    h.order = order;
    EXPECT_TRUE(h.Run());
    EXPECT_EQ(h.filled, Identity(6));
    h.ExpectClean();
  }
}

TEST(LongestFirst, MovesTheLongestEligibleBlocksToTheFront) {
  struct Case {
    std::vector<double> costs;
    i32 threads;
    std::vector<u64> ineligible;
    std::vector<u64> order;
    std::vector<u64> asked;  // indices eligible is called for
  };
  const Case cases[] = {
      {{10, 1, 1, 1}, 2, {}, {0, 1, 2, 3}, {0}},
      {{1, 1, 8, 9}, 2, {}, {3, 2, 0, 1}, {2, 3}},
      {{1, 1, 8, 9}, 2, {3}, {2, 0, 1, 3}, {2, 3}},
      {{1, 1, 8, 9}, 1, {}, {0, 1, 2, 3}, {}},
      {{9}, 4, {}, {0}, {}},
      {{}, 4, {}, {}, {}},
      // Zero cost never moves, even when the threshold is zero or below.
      {{0, 0, 0}, 2, {}, {0, 1, 2}, {}},
      {{-4, 0, 1}, 2, {}, {2, 0, 1}, {2}},
      // Four candidates, only as many as threads move, largest first.
      {{0, 3, 3, 3, 3}, 2, {}, {1, 2, 0, 3, 4}, {1, 2, 3, 4}},
      {{1, 5, 6, 7, 8}, 3, {}, {4, 3, 2, 0, 1}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.costs) + " threads " + std::to_string(c.threads));
    std::vector<u64> asked;
    const std::vector<u64> order = LongestFirst(c.costs, c.threads, [&](u64 i) {
      asked.push_back(i);
      return std::find(c.ineligible.begin(), c.ineligible.end(), i) == c.ineligible.end();
    });
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
