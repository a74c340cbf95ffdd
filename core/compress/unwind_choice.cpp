/*
 * Settles stream filters in three passes: pick the streams worth testing, test their members in
 * parallel, then fold the answers back into one verdict per stream. A list of (position, entry)
 * pairs ties each answer to its stream. Only the last pass changes a stream's filter.
 */
#include "core/compress/unwind_choice.h"

#include <algorithm>

#include "core/common/parallel_for.h"
#include "core/filters/filter_ids.h"
#include "core/filters/filter_unwind.h"

namespace mkav {

namespace {

constexpr u64 kHead = 4096;
constexpr u64 kSmallest = 64;
constexpr u64 kLargeFile = 134217728;  // needs 4 x its size of the memory budget

// An automatic stream qualifies when every member can be filtered per file.
bool Qualifies(const StreamReport& s, const std::vector<Entry>& entries, u64 caller_count,
               u64 memory) {
  for (u32 m : s.members) {
    if (m >= caller_count) return false;
    const u64 size = entries[m].size;
    // Dividing the budget instead of multiplying the size avoids overflow; a 200 MiB file passes
    // from a budget of 800 MiB.
    if (size > kUnwindFileLimit || (size > kLargeFile && memory / 4 < size)) return false;
  }
  return true;
}

}  // namespace

int UnwindTest(EntryReader& reader, const std::vector<Entry>& entries, u32 index) {
  const u64 size = entries[index].size;
  if (size < kSmallest) return 0;
  u8 head[kHead];
  const u64 n = std::min(size, kHead);
  // An unreadable member counts as neutral: it neither keeps its stream from the filter nor earns
  // it.
  if (!reader.ReadAt(index, 0, head, n)) return 0;
  return UnwindCandidate(head, n);
}

void ChooseUnwindFilters(EntryReader& reader, const std::vector<Entry>& entries,
                         u64 caller_count, u64 memory, i32 filter, int threads,
                         std::vector<StreamReport>* streams) {
  const bool automatic = filter < 0;
  if (!automatic && filter != kFilterX64Unwind) return;
  std::vector<u32> tested;
  std::vector<std::pair<u32, u32>> members;  // (position in `tested`, entry)
  for (u32 s = 0; s < streams->size(); ++s) {
    const StreamReport& stream = (*streams)[s];
    if (automatic ? stream.filter != kFilterX64 || stream.members.empty() ||
                        !Qualifies(stream, entries, caller_count, memory)
                  : stream.filter != kFilterX64Unwind) {
      continue;
    }
    // Must run before the push below, while the size of `tested` is still this stream's position.
    for (u32 m : stream.members) members.emplace_back(static_cast<u32>(tested.size()), m);
    tested.push_back(s);
  }
  std::vector<i32> answers(members.size(), 0);
  // Each job writes only its own slot of `answers`, so no lock is needed.
  ParallelFor(members.size(), threads, [&](u64 i) {
    answers[i] = UnwindTest(reader, entries, members[i].second);
    return true;
  });
  std::vector<u8> marked(tested.size(), 0), candidate(tested.size(), 0);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (answers[i] < 0) marked[members[i].first] = 1;
    if (answers[i] > 0) candidate[members[i].first] = 1;
  }
  for (std::size_t t = 0; t < tested.size(); ++t) {
    StreamReport& stream = (*streams)[tested[t]];
    // One mark outweighs any number of candidates: answers 1, 0, 0 switch the stream, 1, 0, -1
    // leave it.
    if (automatic && !marked[t] && candidate[t]) stream.filter = kFilterX64Unwind;
    if (!automatic && marked[t]) stream.filter = kFilterX64;
  }
}

}  // namespace mkav
