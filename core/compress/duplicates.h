// Duplicate detection: finds files whose contents equal those of an earlier
// file of the entry list, so that the archive stores those contents once.
// Files are told apart by size, then by a CRC-32C of their first 64 KiB, then
// by a CRC-32C of the whole file, and only then by comparing bytes, so most
// files are read at most once and only as far as needed.
#pragma once

#include <string>
#include <vector>

#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

// The candidates of one run, in ascending index order: every entry that is
// not a folder, has a size above 0, has no `duplicate_of` yet, and whose size
// equals the size of one of the entries from `first_new` on (the entries just
// appended, such as part entries). `first_new` 0 gives the first run: every
// file of size above 0.
std::vector<u32> DuplicateCandidates(const std::vector<Entry>& entries, u64 first_new);

// Sets `duplicate_of` of every candidate whose contents equal those of an
// earlier candidate (the lowest-indexed one of its equal set, never itself a
// duplicate). `candidates` are entry indices in ascending order; those of size
// 0 never take part. Files are read through `reader.OpenFile`, on
// `settings.threads` workers (under 1 counts as 1) with `settings.cancel`
// polled between reads.
// False leaves every entry unchanged and sets `*error`: "cancelled" whenever
// the cancel flag is set, else "cannot read " and the name of the
// lowest-indexed file whose read failed.
bool FindDuplicates(const std::vector<u32>& candidates, std::vector<Entry>* entries,
                    EntryReader& reader, const Settings& settings, std::string* error);

}  // namespace mkav
