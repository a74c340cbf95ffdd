// Burrows-Wheeler transform by induced suffix sorting: SA-IS (Nong, Zhang and
// Chan, 2009), with the column read off during the last induction pass as in
// Okanohara and Sadakane's BWT construction (2009). The text has a virtual end
// marker that sorts below every byte; rows are numbered as in bwt.h.
#pragma once

#include <atomic>

#include "core/codec/bsc/cancel.h"
#include "core/common/types.h"

namespace mkav::bsc {

// Transforms data[0..n) (1 <= n < 2^31) in place into its column without the
// end marker's row, and sets rows[j / stretch] to the row of the suffix at
// every j that is a multiple of `stretch` (rows[0], the suffix of the whole
// block, is the primary index). work: n u32s. A reduced level whose bucket
// array does not fit in the free part of work gets its own (in text, never:
// LMS substrings average several bytes); false when that cannot be had, or
// when `cancel` (may be null) is seen set between the passes over the text.
// `share` (may be null) is reported as those passes end.
bool InducedBwt(u8* data, u32 n, u32 stretch, u32* rows, u32* work,
                const std::atomic<bool>* cancel, ProgressShare* share);

}  // namespace mkav::bsc
