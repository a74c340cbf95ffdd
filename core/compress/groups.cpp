/*
 * Finds large files that have much content in common and marks them as groups. Candidates are
 * bucketed by class and kind, each is reduced to a sampled set of rolling hash values, and the
 * files of a bucket are compared in pairs by how many values they share. Pairs are then joined
 * greedily, the most alike first, in a union-find forest kept in the caller's roots vector, as
 * long as the group fits the block size. On success a compared file holds the lowest entry index
 * of its group, and other entries hold kNotDuplicate.
 */
#include "core/compress/groups.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "core/common/parallel_for.h"
#include "core/compress/reuse_profile.h"

namespace mkav {

namespace {

constexpr u64 kCandidateSize = 4194304;
constexpr u64 kChunk = 1048576;
// A hash below 2^56 has its top 8 bits clear, as about 1 in 256 do, so a kept value stands for
// about 256 bytes. This limit and kBytesPerFingerprint must change together.
constexpr u64 kSampleLimit = u64{1} << 56;
constexpr u64 kBytesPerFingerprint = 256;
// Estimates come in steps of 256 bytes: 4095 common values give 1048320 and fail, 4096 give
// 1048576 and pass.
constexpr u64 kSharedFloor = 1048575;  // the shared estimate must exceed it
constexpr u64 kCoverCompressed = 10;    // shared × 10 must cover the smaller file
constexpr u64 kCoverOther = 2;

bool IsCancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Two candidates of one bucket, by their positions in the fingerprint list.
struct Pair {
  u32 a;
  u32 b;
  u64 shared = 0;  // values the two fingerprint sets have in common
};

// A merge walk, so both lists must be ascending and without repeats, as Fingerprint leaves them.
// {3, 5, 9} and {5, 9, 12} give 2.
u64 SharedCount(const std::vector<u64>& x, const std::vector<u64>& y) {
  u64 shared = 0;
  auto i = x.begin();
  auto j = y.begin();
  while (i != x.end() && j != y.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++shared;
      ++i;
      ++j;
    }
  }
  return shared;
}

u32 FindRoot(std::vector<u32>& roots, u32 i) {
  while (roots[i] != i) {
    roots[i] = roots[roots[i]];  // path halving; roots stay the smallest index
    i = roots[i];
  }
  return i;
}

// The candidates by (file_class, content_kind), class first, in entry order.
std::map<std::pair<u8, u8>, std::vector<u32>> Buckets(const std::vector<Entry>& entries,
                                                      const std::vector<u8>& content_kind) {
  std::map<std::pair<u8, u8>, std::vector<u32>> buckets;
  for (u64 i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.is_dir || e.duplicate_of != kNotDuplicate || e.rebuilt || e.size < kCandidateSize) {
      continue;
    }
    buckets[{e.file_class, content_kind[i]}].push_back(static_cast<u32>(i));
  }
  return buckets;
}

bool Group(const std::vector<Entry>& entries, const std::vector<u8>& content_kind,
           EntryReader& reader, const std::atomic<bool>* cancel, int workers, u64 block_size,
           bool debug, std::vector<u32>* roots, std::string* error) {
  std::vector<u32> list;  // the fingerprint list: entry indices
  std::vector<Pair> pairs;
  for (const auto& [key, members] : Buckets(entries, content_kind)) {
    if (members.size() < 2) continue;
    // Pairs hold positions in the whole list, not in the bucket: after a first bucket of 3 files,
    // the next one's first pair is (3, 4).
    const u32 base = static_cast<u32>(list.size());
    list.insert(list.end(), members.begin(), members.end());
    for (u32 x = 0; x < members.size(); ++x) {
      for (u32 y = x + 1; y < members.size(); ++y) pairs.push_back({base + x, base + y});
    }
  }

  std::vector<std::vector<u64>> prints(list.size());
  // Bytes rather than vector<bool>, whose packed bits could not be written by several threads at
  // once.
  std::vector<u8> unreadable(list.size(), 0);
  ParallelFor(list.size(), workers, [&](u64 k) {
    if (!Fingerprint(reader, list[k], entries[list[k]].size, cancel, &prints[k])) {
      unreadable[k] = 1;
    }
    return !IsCancelled(cancel);
  });
  // Must come before the unreadable check, because Fingerprint also returns false when cancelled.
  if (IsCancelled(cancel)) {
    *error = "cancelled";
    return false;
  }
  for (u64 k = 0; k < list.size(); ++k) {
    if (unreadable[k]) {
      *error = "cannot read " + entries[list[k]].name;
      return false;
    }
  }

  ParallelFor(pairs.size(), workers, [&](u64 k) {
    pairs[k].shared = SharedCount(prints[pairs[k].a], prints[pairs[k].b]);
    return true;
  });
  std::vector<std::vector<u64>>().swap(prints);
  // Stable, so pairs with equal counts keep their bucket and entry order and the greedy joins
  // below come out the same on every run.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& x, const Pair& y) { return x.shared > y.shared; });

  std::vector<u64> group_size(entries.size(), 0);  // meaningful at roots
  for (u32 e : list) {
    (*roots)[e] = e;
    group_size[e] = entries[e].size;
  }
  for (const Pair& pair : pairs) {
    const u32 a = list[pair.a];
    const u32 b = list[pair.b];
    const u64 shared_bytes = pair.shared * kBytesPerFingerprint;
    const u32 ra = FindRoot(*roots, a);
    const u32 rb = FindRoot(*roots, b);
    // Looking at one file is enough, since both come from the same bucket and so share a class.
    const u64 cover = entries[a].file_class == kClassCompressed ? kCoverCompressed : kCoverOther;
    const u64 smaller = std::min(entries[a].size, entries[b].size);
    // shared × cover >= smaller, and the joined size within the block size,
    // written so that nothing overflows.
    const bool joined = shared_bytes > kSharedFloor &&
                        shared_bytes >= smaller / cover + (smaller % cover != 0) && ra != rb &&
                        group_size[ra] <= block_size &&
                        group_size[rb] <= block_size - group_size[ra];
    if (joined) {
      // The lower root wins, so a group is always named by its first file in entry order.
      const u32 low = std::min(ra, rb);
      const u32 high = std::max(ra, rb);
      (*roots)[high] = low;
      group_size[low] += group_size[high];
    }
    if (debug && shared_bytes > 0) {
      std::fprintf(stderr, "group: %10llu shared of %llu, %llu%s: %s | %s\n",
                   static_cast<unsigned long long>(shared_bytes),
                   static_cast<unsigned long long>(entries[a].size),
                   static_cast<unsigned long long>(entries[b].size), joined ? " joined" : "",
                   entries[a].name.c_str(), entries[b].name.c_str());
    }
  }
  // Flattens the chains left by the joins; a candidate that joined nothing keeps its own index.
  for (u32 e : list) (*roots)[e] = FindRoot(*roots, e);
  return true;
}

}  // namespace

bool Fingerprint(EntryReader& reader, u64 index, u64 size, const std::atomic<bool>* cancel,
                 std::vector<u64>* out) {
  out->clear();
  const std::unique_ptr<EntryReader::Handle> handle = reader.OpenFile(index);
  if (!handle) return false;
  std::vector<u8> buffer(std::min(size, kChunk));
  const std::array<u64, 256>& gear = GearTable();
  u64 h = 0;
  for (u64 offset = 0; offset < size;) {
    if (IsCancelled(cancel)) return false;
    const u64 n = std::min(size - offset, kChunk);
    if (!handle->ReadAt(offset, buffer.data(), n)) return false;
    for (u64 j = 0; j < n; ++j) {
      // Each step shifts older bytes up by one bit, so a byte is gone after 64 steps and h depends
      // on the last 64 bytes only. Equal content thus gives equal values at any offset. h carries
      // over from chunk to chunk, so the chunk size does not affect the result.
      h = h * 2 + gear[buffer[j]];
      if (h < kSampleLimit) out->push_back(h);
    }
    offset += n;
  }
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return true;
}

GroupSwitches GroupSwitchesFromEnvironment() {
  GroupSwitches switches;
  // Only presence counts: a value of 0 turns the switch on too.
  switches.no_group = std::getenv("MKAV_NO_GROUP") != nullptr;
  switches.debug = std::getenv("MKAV_GROUP_DEBUG") != nullptr;
  return switches;
}

bool GroupPhase(const std::vector<Entry>& entries, const std::vector<u8>& content_kind,
                EntryReader& reader, const std::atomic<bool>* cancel, int workers,
                u64 block_size, GroupSwitches switches, std::vector<u32>* roots,
                std::string* error) {
  try {
    // Done before the switch is tested, so that with grouping off every entry still reads as
    // ungrouped.
    roots->assign(entries.size(), kNotDuplicate);
    if (switches.no_group) return true;
    return Group(entries, content_kind, reader, cancel, workers, block_size, switches.debug,
                 roots, error);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory to group large files";
    return false;
  }
}

}  // namespace mkav
