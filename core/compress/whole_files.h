// Whole-file filtering of the streams that codec choice gave the worksheet
// (12) or JPEG (13) filter: every member is filtered before blocks are
// planned, so that each member's stored form and length, and with them the
// stream's size, are known. Forms worth keeping stay in memory for the stream
// input; the others are made again when the stream is read.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

// Files above this size are stored unchanged, without being read.
inline constexpr u64 kWholeFileLimit = 268435456;
// Filtered forms kept in memory by one compression, all streams together.
inline constexpr u64 kWholeFormsKept = 536870912;

// The `filtered` value of a member kept as it is because filtering it would
// pass a memory limit the user gave (compression only: stored as mode 0).
inline constexpr u8 kKeptOverLimit = 2;

// What the filtered forms leave to the write stage.
struct WholeForms {
  std::vector<u64> remake;  // per stream: the most memory making one of its forms again takes
};

// Filters the members of every stream whose filter is 12 or 13, reading
// through `reader.ReadAt`, and sets their `filtered_sizes`, `filtered` (mode
// bytes) and `filtered_data`. Up to `threads` members are filtered at once,
// as many as the filter's estimates of their memory let fit within `memory`
// bytes; a member that needs more runs alone, unless `limit_given` (the user
// gave `memory`): then the forms kept in memory have a quarter of it, the
// filtering the rest, and a member whose filtering needs more than that rest
// is kept as it is without being filtered (kKeptOverLimit), as is one whose
// form's restoring would need more than RestoreShare of it. A stream in which
// no member was filtered or so kept gets filter 0 and loses them; otherwise
// its size becomes the sum of the stored forms. `forms` (may be null)
// receives what the forms hold. False with "cancelled" when the flag is
// seen, or "cannot read " and the name of a member that could not be read.
bool FilterWholeFiles(EntryReader& reader, const std::vector<Entry>& entries, int threads,
                      u64 memory, bool limit_given, const std::atomic<bool>* cancel,
                      std::vector<StreamReport>* streams, WholeForms* forms, std::string* error);

}  // namespace mkav
