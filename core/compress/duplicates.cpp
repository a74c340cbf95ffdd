#include "core/compress/duplicates.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/common/crc32c.h"
#include "core/common/parallel_for.h"

namespace mkav {

namespace {

constexpr u64 kPrefixLength = 65536;
constexpr u64 kChunk = u64{1} << 20;

// Per-entry working state of one run, indexed by entry index. Each index is
// written by one task at a time (an index belongs to one size group and to
// one checksum task), so no lock is needed.
struct Work {
  explicit Work(std::size_t count)
      : prefix(count, 0), whole(count, 0), unreadable(count, 0), target(count, kNotDuplicate) {}
  std::vector<u32> prefix;
  std::vector<u32> whole;
  std::vector<u8> unreadable;
  std::vector<u32> target;
};

struct SizeGroup {
  u64 size = 0;
  std::vector<u32> members;  // candidate order
};

struct Run {
  const std::vector<Entry>& entries;
  EntryReader& reader;
  const std::atomic<bool>* cancel;
  int workers;
  Work work;
};

bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Candidates sharing their size with another, grouped in ascending size.
std::vector<SizeGroup> GroupBySize(const std::vector<u32>& candidates,
                                   const std::vector<Entry>& entries) {
  std::map<u64, std::vector<u32>> by_size;
  for (u32 index : candidates) {
    if (entries[index].size > 0) by_size[entries[index].size].push_back(index);
  }
  std::vector<SizeGroup> groups;
  for (auto& [size, members] : by_size) {
    if (members.size() >= 2) groups.push_back({size, std::move(members)});
  }
  return groups;
}

// CRC-32C of the first `length` bytes of entry `index`; false when the handle
// is absent, a read fails or the cancel flag is set.
bool Checksum(Run& run, u32 index, u64 length, u32* crc) {
  *crc = 0;
  const std::unique_ptr<EntryReader::Handle> file = run.reader.OpenFile(index);
  std::vector<u8> buffer(std::min(length, kChunk));
  for (u64 offset = 0; offset < length;) {
    const u64 n = std::min(kChunk, length - offset);
    if (Cancelled(run.cancel) || !file || !file->ReadAt(offset, buffer.data(), n)) return false;
    *crc = Crc32c(buffer.data(), n, *crc);
    offset += n;
  }
  return true;
}

void PrefixChecksum(Run& run, u32 index) {
  const u64 size = run.entries[index].size;
  u32 crc = 0;
  if (!Checksum(run, index, std::min(size, kPrefixLength), &crc)) run.work.unreadable[index] = 1;
  run.work.prefix[index] = crc;
  if (size <= kPrefixLength) run.work.whole[index] = crc;
}

void WholeChecksum(Run& run, u32 index) {
  u32 crc = 0;
  if (!Checksum(run, index, run.entries[index].size, &crc)) run.work.unreadable[index] = 1;
  run.work.whole[index] = crc;
}

// Members of large groups whose prefix checksum another member shares, in
// group and member order: only they need a whole checksum.
std::vector<u32> NeedWholeChecksum(const std::vector<SizeGroup>& groups, const Work& work) {
  std::vector<u32> selected;
  for (const SizeGroup& group : groups) {
    if (group.size <= kPrefixLength) continue;
    std::unordered_map<u32, u32> count;
    for (u32 m : group.members) ++count[work.prefix[m]];
    for (u32 m : group.members) {
      if (!work.unreadable[m] && count[work.prefix[m]] >= 2) selected.push_back(m);
    }
  }
  return selected;
}

enum class Outcome { kEqual, kDifferent, kMemberFailed, kTargetFailed, kCancelled };

// Compares two files of `size` bytes chunk by chunk with the two buffers.
Outcome Compare(Run& run, u32 member, u32 target, u64 size, std::vector<u8>& a,
                std::vector<u8>& b) {
  const std::unique_ptr<EntryReader::Handle> m = run.reader.OpenFile(member);
  if (!m) return Outcome::kMemberFailed;
  const std::unique_ptr<EntryReader::Handle> t = run.reader.OpenFile(target);
  if (!t) return Outcome::kTargetFailed;
  for (u64 offset = 0; offset < size;) {
    const u64 n = std::min(kChunk, size - offset);
    if (Cancelled(run.cancel)) return Outcome::kCancelled;
    if (!m->ReadAt(offset, a.data(), n)) return Outcome::kMemberFailed;
    if (!t->ReadAt(offset, b.data(), n)) return Outcome::kTargetFailed;
    if (std::memcmp(a.data(), b.data(), n) != 0) return Outcome::kDifferent;
    offset += n;
  }
  return Outcome::kEqual;
}

// Finds each member's duplicate target among the earlier members of its size
// group. False only when cancelled. A failed read marks the file that failed
// and ends the group: every member still to come has a higher index, so the
// run's message names the same file either way.
bool CompareGroup(Run& run, const SizeGroup& group) {
  Work& work = run.work;
  const bool large = group.size > kPrefixLength;
  // Readable members per prefix checksum: in a large group a member without a
  // readable partner of the same prefix has no whole checksum to match.
  std::unordered_map<u32, u32> readable;
  if (large) {
    for (u32 m : group.members) {
      if (!work.unreadable[m]) ++readable[work.prefix[m]];
    }
  }
  std::vector<std::pair<u32, u32>> representatives;  // (whole checksum, index)
  std::vector<u8> a(std::min(group.size, kChunk));
  std::vector<u8> b(a.size());
  for (u32 m : group.members) {
    if (Cancelled(run.cancel)) return false;
    if (work.unreadable[m] || (large && readable[work.prefix[m]] < 2)) continue;
    bool found = false;
    for (const auto& [crc, r] : representatives) {
      if (crc != work.whole[m]) continue;
      const Outcome outcome = Compare(run, m, r, group.size, a, b);
      if (outcome == Outcome::kCancelled) return false;
      if (outcome == Outcome::kMemberFailed || outcome == Outcome::kTargetFailed) {
        work.unreadable[outcome == Outcome::kMemberFailed ? m : r] = 1;
        return true;
      }
      if (outcome == Outcome::kEqual) {
        work.target[m] = r;
        found = true;
        break;
      }
    }
    if (!found) representatives.emplace_back(work.whole[m], m);
  }
  return true;
}

// The run's message, or empty when it succeeded.
std::string Verdict(const Run& run) {
  if (Cancelled(run.cancel)) return "cancelled";
  for (std::size_t i = 0; i < run.entries.size(); ++i) {
    if (run.work.unreadable[i]) return "cannot read " + run.entries[i].name;
  }
  return {};
}

}  // namespace

std::vector<u32> DuplicateCandidates(const std::vector<Entry>& entries, u64 first_new) {
  std::unordered_set<u64> sizes;
  for (u64 i = first_new; i < entries.size(); ++i) {
    if (entries[i].size > 0) sizes.insert(entries[i].size);
  }
  std::vector<u32> candidates;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!e.is_dir && e.size > 0 && e.duplicate_of == kNotDuplicate && sizes.count(e.size)) {
      candidates.push_back(static_cast<u32>(i));
    }
  }
  return candidates;
}

bool FindDuplicates(const std::vector<u32>& candidates, std::vector<Entry>* entries,
                    EntryReader& reader, const Settings& settings, std::string* error) {
  Run run{*entries, reader, settings.cancel, std::max(settings.threads, 1),
          Work(entries->size())};
  const std::vector<SizeGroup> groups = GroupBySize(candidates, run.entries);
  std::vector<u32> members;
  for (const SizeGroup& group : groups) {
    members.insert(members.end(), group.members.begin(), group.members.end());
  }
  ParallelFor(members.size(), run.workers, [&](u64 i) {
    PrefixChecksum(run, members[i]);
    return true;
  });
  const std::vector<u32> selected = NeedWholeChecksum(groups, run.work);
  ParallelFor(selected.size(), run.workers, [&](u64 i) {
    WholeChecksum(run, selected[i]);
    return true;
  });
  ParallelFor(groups.size(), run.workers, [&](u64 i) { return CompareGroup(run, groups[i]); });

  const std::string message = Verdict(run);
  if (!message.empty()) {
    *error = message;
    return false;
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (run.work.target[i] != kNotDuplicate) (*entries)[i].duplicate_of = run.work.target[i];
  }
  return true;
}

}  // namespace mkav
