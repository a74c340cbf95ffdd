/*
 * Calls a body for the indices 0 to count - 1, in order on the caller's thread or shared among
 * several threads that draw from one counter. After a failure no thread draws another index, but
 * calls already under way run to their end.
 */
#include "core/compress/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <system_error>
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
  const auto loop = [&] {
    while (running.load()) {
      const u64 k = next_index.fetch_add(1);
      if (k >= count) return;
      if (!body(k)) running.store(false);
    }
  };
  const u64 workers = std::min<u64>(count, static_cast<u64>(threads));
  std::vector<std::thread> started;
  // Both counts are at least 2 here, so the subtraction cannot wrap.
  started.reserve(workers - 1);
  for (u64 t = 0; t + 1 < workers; ++t) {
    try {
      started.emplace_back(loop);
    } catch (const std::system_error&) {
      break;  // the threads already running, and this one, share the work
    }
  }
  loop();
  for (std::thread& t : started) t.join();
  return running.load();
}

}  // namespace mkav
