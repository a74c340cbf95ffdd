// Reuse profile: how much long-range repetition a list of files holds, and
// how much of it would be lost if the list were cut into streams of 32 MiB.
// Repetition is seen through anchors, content-defined positions where a
// rolling hash over the last 64 bytes has its top eight bits zero (about one
// position in 256); an anchor's hash recurring almost always means that its
// 64 bytes recur.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <vector>

#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

struct ReuseProfile {
  u64 hashes = 0;  // anchors found, first occurrences included
  u64 lost = 0;    // anchors last seen in an earlier 32 MiB piece of the list
  // [k]: anchors last seen at least 2^(18 + k) bytes earlier in the list
  // (256 KiB for k = 0 up to 512 MiB for k = 11).
  std::array<u64, 12> beyond{};
};

// The rolling hash's table: entry i is the (i + 1)-th output of SplitMix64
// started from state 0. The hash is h = GearTable()[byte] + 2 * h (mod 2^64).
const std::array<u64, 256>& GearTable();

// Adds the counters of the files `list` names (entry indices, in list order)
// to `*profile`. The list is cut into pieces as stream forming cuts small
// files: a file opens a new piece when it would take the current one over
// 32 MiB; the first file always stays in piece 0. Each file is read whole
// once with `reader.ReadAt`, on up to `threads` threads; `keep`, when not
// empty, then receives the entry index and the bytes (from any of those
// threads). False when a read fails or `cancel` (may be null) is seen set;
// the profile is then incomplete.
bool ProfileReuse(EntryReader& reader, const std::vector<Entry>& entries,
                  const std::vector<u32>& list, int threads, const std::atomic<bool>* cancel,
                  const std::function<void(u64, std::vector<u8>&&)>& keep,
                  ReuseProfile* profile);

}  // namespace mkav
