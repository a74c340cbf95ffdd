#include "core/compress/stream_forming.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/compress/file_order.h"
#include "core/container/tiers.h"

namespace mkav {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<int, kFileClassCount> kKindsPerClass = {2, 9, 3, 2, 1, 1};
constexpr u64 kOrderingMinimum = 8;         // lists of more files are ordered
constexpr u64 kWideCacheLimit = 536870912;  // cache limit above a 2 GiB budget
constexpr u64 kLostShare = 12;              // % of anchors lost that pays a 1 GiB stream
constexpr u64 kReorderShare = 6;            // % from which a similarity order may help

double Since(Clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         1e9;
}

bool InStream(const Entry& e) {
  return !e.is_dir && e.size > 0 && e.duplicate_of == kNotDuplicate && !e.rebuilt;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// The first codec name of the tier's list for a class, or "".
const std::string& FirstCodec(const Tier* tier, u8 c) {
  static const std::string none;
  return tier == nullptr || tier->codecs[c].empty() ? none : tier->codecs[c].front();
}

bool TextLike(u8 c) { return c == kClassText || c == kClassBinary || c == kClassCode; }

bool LongRangeClass(u8 c) {
  return c == kClassExecutable || c == kClassMedia || c == kClassBinary;
}

// The small and large lists of one (class, kind), in entry order.
struct KindLists {
  std::vector<u32> small;
  std::vector<u32> large;
};

class Former {
 public:
  Former(const StreamFormingInputs& in, FormedStreams* out, std::string* error)
      : in_(in), out_(out), error_(error), tier_(in.settings.tier) {}

  bool Run();

 private:
  bool Bucket(std::vector<KindLists>* lists);
  void SetUpCache();
  bool FormKind(u8 c, u8 k, KindLists& lists);
  bool ReuseCap(u8 c, bool ordered, std::vector<u32>& small, StreamReport* shape);
  void PackSmall(const std::vector<u32>& small, const StreamReport& shape);
  void PackLarge(const std::vector<u32>& large, const StreamReport& shape);
  bool Order(std::vector<u32>& list, bool keep);
  bool Profile(u8 c, const std::vector<u32>& list, ReuseProfile* profile);
  u64 TotalSize(const std::vector<u32>& list) const;
  void StableSortByName(std::vector<u32>& list) const;

  const StreamFormingInputs& in_;
  FormedStreams* out_;
  std::string* error_;
  const Tier* tier_;
};

bool Former::Run() {
  out_->order_seconds = 0;
  out_->reuse_seconds = 0;
  std::vector<KindLists> lists;
  if (!Bucket(&lists)) return false;
  SetUpCache();
  std::size_t bucket = 0;
  for (u8 c = 0; c < kFileClassCount; ++c) {
    for (u8 k = 0; k < kKindsPerClass[c]; ++k) {
      if (!FormKind(c, k, lists[bucket++])) return false;
    }
  }
  return true;
}

// One pass over the entries instead of one per (class, kind): each list keeps
// entry order all the same. An entry whose class or kind has no list would be
// left out of the archive, so it fails the step instead.
bool Former::Bucket(std::vector<KindLists>* lists) {
  std::array<std::size_t, kFileClassCount> first{};
  std::size_t count = 0;
  for (int c = 0; c < kFileClassCount; ++c) {
    first[c] = count;
    count += kKindsPerClass[c];
  }
  lists->assign(count, {});
  for (std::size_t i = 0; i < in_.entries.size(); ++i) {
    const Entry& e = in_.entries[i];
    if (!InStream(e)) continue;
    if (e.file_class >= kFileClassCount || i >= in_.content_kind.size() ||
        in_.content_kind[i] >= kKindsPerClass[e.file_class]) {
      *error_ = "cannot form streams for " + e.name;
      return false;
    }
    KindLists& l = (*lists)[first[e.file_class] + in_.content_kind[i]];
    (e.size < kLargeFileSize ? l.small : l.large).push_back(static_cast<u32>(i));
  }
  return true;
}

// Ordering and profiling read whole files; keeping them spares later reads.
// Under a limit the user gives, kept files would take room from the blocks,
// which is worth more than the reads they spare: none is kept.
void Former::SetUpCache() {
  const Settings& s = in_.settings;
  if (s.MemoryGiven()) return;
  const bool long_range = s.codec.empty() && s.block_size == 0 && tier_ != nullptr &&
                          !tier_->long_range.empty();
  if (!in_.order_wanted && !long_range) return;
  PartsReader& r = in_.reader;
  // Only the caller's entries are cached; part entries are in memory anyway.
  const u64 n = std::min<u64>(in_.entries.size(), r.entry_count);
  std::lock_guard<std::mutex> lock(r.cache_mutex);
  r.cache_entries = n;
  r.cache_limit = ContentCacheLimit(MemoryBudget(s.memory));
}

bool Former::FormKind(u8 c, u8 k, KindLists& lists) {
  std::vector<u32>& small = lists.small;
  StableSortByName(small);
  const bool ordered = in_.order_wanted && TextLike(c) && StartsWith(FirstCodec(tier_, c), "kavcm");
  // Worksheets are filtered whole later, so their bytes are not worth caching.
  if (ordered && small.size() > kOrderingMinimum &&
      !Order(small, !(c == kClassText && k == 1))) {
    return false;
  }
  StreamReport shape;
  shape.file_class = c;
  shape.kind = k;
  if (!ReuseCap(c, ordered, small, &shape)) return false;
  PackSmall(small, shape);
  shape.grouped = 0;
  shape.level = 0;
  PackLarge(lists.large, shape);
  return true;
}

// Decides between 32 MiB streams and one `grouped` stream of up to 1 GiB for
// the small list (which it may replace by its similarity order); sets the
// shape's `grouped` and `level`.
bool Former::ReuseCap(u8 c, bool ordered, std::vector<u32>& small, StreamReport* shape) {
  const Settings& s = in_.settings;
  const std::string& first = FirstCodec(tier_, c);
  const int kavcm_base = first.empty() ? -1 : KavcmBaseMemory(first);
  const u64 total = TotalSize(small);
  if (!s.codec.empty() || s.block_size != 0 || tier_ == nullptr || total <= kStreamCap) return true;
  if (kavcm_base < 0 && (tier_->long_range.empty() || !LongRangeClass(c))) return true;

  ReuseProfile p;
  if (!Profile(c, small, &p)) return false;
  const auto lost_at_least = [](const ReuseProfile& q, u64 percent) {
    return q.lost * 100 >= q.hashes * percent;
  };
  // In the band between 6 % and 12 % lost, a similarity order may push the
  // losses over the line: try it on a copy and keep it only when it does.
  if (!ordered && small.size() > kOrderingMinimum && p.hashes != 0 &&
      !lost_at_least(p, kLostShare) && lost_at_least(p, kReorderShare)) {
    std::vector<u32> copy = small;
    if (!Order(copy, false)) return false;
    ReuseProfile p2;
    if (!Profile(c, copy, &p2)) return false;
    if (p2.hashes != 0 && lost_at_least(p2, kLostShare)) {
      small = std::move(copy);
      p = p2;
    }
  }
  if (p.hashes != 0 && lost_at_least(p, kLostShare)) {
    shape->grouped = 1;
    shape->level = GroupedLevel(p, kavcm_base);
  }
  return true;
}

void Former::PackSmall(const std::vector<u32>& small, const StreamReport& shape) {
  const u64 cap = shape.grouped ? kReuseStreamCap : kStreamCap;
  StreamReport current = shape;
  for (u32 i : small) {
    const u64 size = in_.entries[i].size;
    if (!current.members.empty() && current.size + size > cap) {
      out_->streams.push_back(std::move(current));
      current = shape;
    }
    current.members.push_back(i);
    current.size += size;
  }
  if (!current.members.empty()) out_->streams.push_back(std::move(current));
}

// One stream per group root, in large-list order. A file whose root is not in
// the list counts as its own root, so that no file is left out.
void Former::PackLarge(const std::vector<u32>& large, const StreamReport& shape) {
  // The list is in entry order, so a root is found by binary search; members
  // are collected at their root's position.
  std::vector<std::vector<u32>> groups(large.size());
  for (u32 i : large) {
    const u32 root = i < in_.group_roots.size() ? in_.group_roots[i] : kNotDuplicate;
    const auto at = std::lower_bound(large.begin(), large.end(), root);
    const bool listed = root != kNotDuplicate && at != large.end() && *at == root;
    const auto own = std::lower_bound(large.begin(), large.end(), i);
    groups[(listed ? at : own) - large.begin()].push_back(i);
  }
  for (std::size_t j = 0; j < large.size(); ++j) {
    if (groups[j].empty()) continue;
    StreamReport stream = shape;
    stream.members = std::move(groups[j]);
    for (u32 m : stream.members) stream.size += in_.entries[m].size;
    StableSortByName(stream.members);
    stream.large_group = stream.members.size() >= 2 ? 1 : 0;
    out_->streams.push_back(std::move(stream));
  }
}

bool Former::Order(std::vector<u32>& list, bool keep) {
  if (in_.order(&list, keep, &out_->order_seconds)) return true;
  *error_ = "cancelled";
  return false;
}

// The driver's profile step: the bytes read are offered to the content cache
// unless the similarity order has already kept them.
bool Former::Profile(u8 c, const std::vector<u32>& list, ReuseProfile* profile) {
  const Clock::time_point start = Clock::now();
  const Settings& s = in_.settings;
  const bool already_kept = in_.order_wanted && TextLike(c) &&
                            StartsWith(FirstCodec(tier_, c), "kavcm");
  std::function<void(u64, std::vector<u8>&&)> keep;
  if (!already_kept) {
    keep = [this](u64 index, std::vector<u8>&& bytes) { in_.reader.Keep(index, std::move(bytes)); };
  }
  if (!ProfileReuse(in_.reader, in_.entries, list, std::max(s.threads, 1), s.cancel, keep,
                    profile)) {
    const bool cancelled = s.cancel != nullptr && s.cancel->load();
    *error_ = cancelled ? "cancelled" : "cannot read a file to compress";
    return false;
  }
  out_->reuse_seconds += Since(start);
  if (std::getenv("MKAV_GROUP_DEBUG") != nullptr) {
    std::fprintf(stderr,
                 "reuse: class %d, %zu files, %llu bytes: %llu hashes, %llu lost to the cuts, "
                 "beyond 16/32/64/128 MiB %llu/%llu/%llu/%llu\n",
                 c, list.size(), static_cast<unsigned long long>(TotalSize(list)),
                 static_cast<unsigned long long>(profile->hashes),
                 static_cast<unsigned long long>(profile->lost),
                 static_cast<unsigned long long>(profile->beyond[6]),
                 static_cast<unsigned long long>(profile->beyond[7]),
                 static_cast<unsigned long long>(profile->beyond[8]),
                 static_cast<unsigned long long>(profile->beyond[9]));
  }
  return true;
}

u64 Former::TotalSize(const std::vector<u32>& list) const {
  u64 total = 0;
  for (u32 i : list) total += in_.entries[i].size;
  return total;
}

void Former::StableSortByName(std::vector<u32>& list) const {
  std::stable_sort(list.begin(), list.end(), [this](u32 a, u32 b) {
    return NameBefore(in_.entries[a].name, in_.entries[b].name);
  });
}

}  // namespace

u8 GroupedLevel(const ReuseProfile& profile, int base) {
  const int first = std::max(7, base);
  if (base > 8) return static_cast<u8>(first);
  // beyond[7] counts repeats at least 32 MiB back, beyond[8] at least 64 MiB.
  if (profile.hashes >= 100 * profile.beyond[first]) return static_cast<u8>(first);
  if (base == 8) return 9;
  return profile.hashes >= 100 * profile.beyond[8] ? 8 : 9;
}

u64 ContentCacheLimit(u64 budget) { return budget <= 2147483647 ? budget / 4 : kWideCacheLimit; }

bool FormStreams(const StreamFormingInputs& in, FormedStreams* out, std::string* error) {
  return Former(in, out, error).Run();
}

}  // namespace mkav
