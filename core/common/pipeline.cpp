/*
 * Moves the costliest eligible blocks to the front of an otherwise ascending read order, and tests
 * whether an order is a true permutation.
 */
#include "core/common/pipeline.h"

#include <numeric>

namespace mkav {

std::vector<u64> LongestFirst(const std::vector<double>& costs, i32 threads,
                              const std::function<bool(u64)>& eligible) {
  const u64 n = costs.size();
  std::vector<u64> order(n);
  std::iota(order.begin(), order.end(), u64{0});
  if (threads <= 1 || n <= 1) return order;

  double total = 0;
  for (double c : costs) total += c;
  // Costs 8, 1, 1, 6 on 2 threads total 16, so the threshold is 4 and the order becomes 0, 3, 1,
  // 2.
  const double threshold = (total / threads) * 0.5;
  std::vector<u64> front;
  for (u64 i = 0; i < n; ++i) {
    // All-zero costs make the threshold 0; the `> 0` test then keeps `front` empty.
    if (costs[i] >= threshold && costs[i] > 0 && eligible(i)) front.push_back(i);
  }
  // Stable, so that equal costs keep index order on every machine.
  std::stable_sort(front.begin(), front.end(),
                   [&](u64 a, u64 b) { return costs[a] > costs[b]; });
  if (front.size() > static_cast<u64>(threads)) front.resize(static_cast<u64>(threads));

  std::vector<bool> moved(n, false);
  for (u64 i : front) moved[i] = true;
  order = front;
  for (u64 i = 0; i < n; ++i) {
    if (!moved[i]) order.push_back(i);
  }
  return order;
}

bool IsPermutation(const std::vector<u64>& order, u64 count) {
  if (order.size() != count) return false;
  std::vector<bool> seen(count, false);
  for (u64 r : order) {
    // The range test comes first because `r` indexes `seen`.
    if (r >= count || seen[r]) return false;
    seen[r] = true;
  }
  return true;
}

}  // namespace mkav
