// The distinct values of one stream with their counts, the symbols of a dictionary plan.
#include "coders/mathcodec/stream/value_dictionary.h"

#include <algorithm>
#include <numeric>

namespace mc {

namespace {

// Counts the distinct values of a stream and gives each its position in ascending order. The build
// picks one of two layouts and records it in `direct`, which both lookups follow. Index order
// already sorts the direct table, while the hash must sort its occupied slots before it can hand
// out ranks.
constexpr u64 kDirectRange = u64{1} << 22;

u64 HomeSlot(i64 v, int shift) { return (static_cast<u64>(v) * kGoldenRatio64) >> shift; }

}  // namespace

bool Dict::build(const i64* v, u64 n, i64 smallest, i64 largest) {
  const u64 range = static_cast<u64>(largest) - static_cast<u64>(smallest);
  // With 100 values a range up to 4095 is counted directly, with 10000 one up to 39999. The first
  // test also keeps range + 1 from wrapping to 0.
  if (range < kDirectRange && range + 1 <= std::max<u64>(4096, 4 * n)) {
    direct = true;
    base = smallest;
    mcvec<u64> tally(range + 1, 0);
    for (u64 i = 0; i < n; ++i) ++tally.data()[static_cast<u64>(v[i]) - static_cast<u64>(base)];
    rank.assign(range + 1, 0);
    for (u64 i = 0; i <= range; ++i) {
      if (tally.data()[i] == 0) continue;
      rank.data()[i] = static_cast<u32>(values.size());
      values.push_back(static_cast<i64>(static_cast<u64>(base) + i));
      counts.push_back(tally.data()[i]);
    }
    return static_cast<i64>(values.size()) <= limit;
  }
  direct = false;
  // At most half the slots fill, so probing always meets an empty one. Five values want 10 slots
  // and get 16, giving shift 60.
  const u64 want = 2 * std::min<u64>(n, static_cast<u64>(limit) + 1);
  u64 slots = 2;
  while (slots < want) slots *= 2;
  shift = 64 - std::countr_zero(slots);
  slot_value.assign(slots, 0);
  slot_count.assign(slots, 0);
  const u64 mask = slots - 1;
  u64 distinct = 0;
  for (u64 i = 0; i < n; ++i) {
    u64 s = HomeSlot(v[i], shift);
    while (slot_count.data()[s] != 0 && slot_value.data()[s] != v[i]) s = (s + 1) & mask;
    if (slot_count.data()[s] == 0) {
      if (++distinct > static_cast<u64>(limit)) return false;
      slot_value.data()[s] = v[i];
    }
    ++slot_count.data()[s];
  }
  mcvec<u64> used;
  used.reserve(distinct);
  for (u64 s = 0; s < slots; ++s) {
    if (slot_count.data()[s] != 0) used.push_back(s);
  }
  std::sort(used.begin(), used.end(),
            [&](u64 a, u64 b) { return slot_value.data()[a] < slot_value.data()[b]; });
  slot_rank.assign(slots, 0);
  for (u64 r = 0; r < used.size(); ++r) {
    const u64 s = used.data()[r];
    slot_rank.data()[s] = static_cast<u32>(r);
    values.push_back(slot_value.data()[s]);
    counts.push_back(slot_count.data()[s]);
  }
  return true;
}

u32 Dict::rank_of(i64 v) const {
  if (direct) return rank[static_cast<u64>(v) - static_cast<u64>(base)];
  const u64 mask = slot_value.size() - 1;
  // Empty slots hold value 0, so the count test keeps a lookup of 0 from stopping at one.
  u64 s = HomeSlot(v, shift);
  while (slot_value[s] != v || slot_count[s] == 0) s = (s + 1) & mask;
  return slot_rank[s];
}

bool Dict::contains(i64 v) const {
  if (direct) {
    const u64 at = static_cast<u64>(v) - static_cast<u64>(base);
    // A value below base wraps to a huge index and fails the first test. A gap in the range has
    // rank 0, and values[0] differs from it.
    return at < rank.size() && values[rank[at]] == v;
  }
  if (slot_value.empty()) return false;
  const u64 mask = slot_value.size() - 1;
  for (u64 s = HomeSlot(v, shift);; s = (s + 1) & mask) {
    if (slot_count[s] == 0) return false;
    if (slot_value[s] == v) return true;
  }
}

}  // namespace mc
