// Which x64 streams get the unwind filter (14, "x64+unwind"): a stream of
// Windows x64 images whose unwind tables the filter can use. The test looks
// at the first 4 KiB of every member. A member that already carries the
// filter's mark keeps its stream away from filter 14 in every mode: its
// extraction would decode that mark and change the file.
#pragma once

#include <vector>

#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

// The unwind test of one file: UnwindCandidate over its first min(size,
// 4096) bytes read with `reader.ReadAt`; 0 for a file under 64 bytes or one
// that cannot be read.
int UnwindTest(EntryReader& reader, const std::vector<Entry>& entries, u32 index);

// What the driver asks of each stream after the codecs were chosen. With
// `filter` below 0 (automatic), an x64 stream (filter 2) made only of the
// caller's entries (index below `caller_count`), none above 512 MiB and those
// above 128 MiB only when `memory` >= 4 x their size, becomes filter 14 when
// no member tests -1 and one tests 1. With `filter` 14 (asked for), a stream
// under filter 14 with a member that tests -1 falls back to 2. Members are
// tested on up to `threads` threads. Other filters change nothing.
void ChooseUnwindFilters(EntryReader& reader, const std::vector<Entry>& entries,
                         u64 caller_count, u64 memory, i32 filter, int threads,
                         std::vector<StreamReport>* streams);

}  // namespace mkav
