// Threads a job may borrow for its parallel steps: a count of workers of one
// run that have no work of their own left. Jobs take what they can use without
// waiting and give it back when the step ends, so the run never has more
// threads at work than it was given.
#pragma once

#include <atomic>

namespace mkav {

class SpareThreads {
 public:
  // Takes up to `wanted` of the threads spare now; 0 when none are.
  int Take(int wanted) {
    int now = spare_.load();
    while (now > 0) {
      const int take = now < wanted ? now : wanted;
      if (take <= 0) return 0;
      if (spare_.compare_exchange_weak(now, now - take)) return take;
    }
    return 0;
  }
  // Returns threads taken, or offers a worker whose own work is done.
  void Give(int count) { spare_.fetch_add(count); }

 private:
  std::atomic<int> spare_{0};
};

}  // namespace mkav
