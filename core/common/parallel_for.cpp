#include "core/common/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace mkav {

bool ParallelFor(u64 count, int threads, const std::function<bool(u64)>& body) {
  if (threads <= 1 || count <= 1) {
    for (u64 i = 0; i < count; ++i) {
      if (!body(i)) return false;
    }
    return true;
  }
  std::atomic<bool> running{true};
  std::atomic<u64> next_index{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;  // the first exception a body let out
  const auto loop = [&] {
    try {
      while (running.load()) {
        const u64 k = next_index.fetch_add(1);
        if (k >= count) return;
        if (!body(k)) running.store(false);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      running.store(false);
    }
  };
  const u64 workers = std::min<u64>(count, static_cast<u64>(threads));
  std::vector<std::thread> started;
  try {
    started.reserve(workers - 1);
    for (u64 t = 0; t + 1 < workers; ++t) started.emplace_back(loop);
  } catch (const std::exception&) {
    // The threads already running, and this one, share the work.
  }
  loop();
  for (std::thread& t : started) t.join();
  if (failure) std::rethrow_exception(failure);
  return running.load();
}

}  // namespace mkav
