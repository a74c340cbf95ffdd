// The entry reader every step of a compression reads through. It wraps the
// caller's reader and adds part entries (contents that exist only in memory,
// served from index `entry_count` on) and a cache of whole files read during
// planning, so that later reads of a kept file need not touch the disk again.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/container/entry_io.h"

namespace mkav {

// Any number of threads may read at once, provided `parts` is appended to and
// `cache_entries` set only before concurrent reading begins.
class PartsReader final : public EntryReader {
 public:
  // `inner` is not owned and must outlive the reader.
  explicit PartsReader(EntryReader* inner) : inner(inner) {}

  // A sequential read. A part entry is served from `parts`: false when
  // [offset, offset + n) leaves its contents. A kept copy that covers the range
  // serves it, and is freed when the read ends exactly at the copy's end (the
  // block job reads a file once, in order). Otherwise the caller's Read.
  bool Read(u64 index, u64 offset, u8* buffer, u64 n) override;
  // As Read, but a kept copy is never freed and the caller's entries go to the
  // caller's ReadAt.
  bool ReadAt(u64 index, u64 offset, u8* buffer, u64 n) override;
  // Passes the plan on to the caller's reader without the part entries and the
  // entries with a kept copy, keeping the order of the rest.
  void ReadAhead(std::vector<std::pair<u32, u64>> plan) override;
  // A handle over a part entry, over a kept copy (which falls back to the
  // caller's ReadAt once the copy is gone), or the caller's own handle.
  std::unique_ptr<Handle> OpenFile(u64 index) override;

  // Offers a copy of entry `index`'s contents to the cache. Its length is
  // added to `cache_total` first; the copy is kept only when the new total is
  // at most `cache_limit` and `index` is below `cache_entries`. True when
  // kept. Thread-safe.
  bool Keep(u64 index, std::vector<u8> copy);
  // Whether a copy of entry `index` is kept now. Thread-safe.
  bool Kept(u64 index);

  // The bytes the part entries and the kept copies take in memory now.
  // Not to be called while other threads read or keep.
  u64 HeldBytes() const;

  // Entries the caller's reader serves; indices from here on are part entries.
  u64 entry_count = kAllOnes;
  // Contents of the part entries: part entry i is parts[i - entry_count].
  std::vector<std::vector<u8>> parts;
  EntryReader* const inner;
  // Guards `cache`; distinct from the base reader's own mutex.
  std::mutex cache_mutex;
  // The kept copies, by entry of the caller's reader: only those kept take
  // room, not every entry of a large list.
  std::unordered_map<u64, std::vector<u8>> cache;
  // Entries whose copies may be kept: those below this index.
  u64 cache_entries = 0;
  // Bytes the cache may take over the whole call.
  u64 cache_limit = 0;
  // Bytes ever offered to the cache; never lowered, so the limit bounds the
  // whole call and not only what is kept at one time.
  std::atomic<u64> cache_total{0};
  // Set when the first copy is kept; until then no read looks at the cache.
  std::atomic<bool> cache_in_use{false};

 private:
  bool ReadPart(u64 index, u64 offset, u8* buffer, u64 n) const;
  // Serves [offset, offset + n) of entry `index` from a covering kept copy;
  // with `release`, frees the copy when the range ends at its end. False when
  // no kept copy covers the range.
  bool ReadKept(u64 index, u64 offset, u8* buffer, u64 n, bool release);
  bool IsPart(u64 index) const { return index >= entry_count; }

  class PartHandle;
  class HeldHandle;
};

}  // namespace mkav
