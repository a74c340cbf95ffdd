// The discovery driver: cuts one segment of a block into regions. It asks
// the specialised discoveries for candidate programs in a fixed order (the
// text-like ones on their own verdict, then tuples, then 16-bit image
// strides and fixed-width record layouts measured against the raw bytes),
// prices them with the cost estimates and keeps the cheapest that beats the
// plain bytes by a margin; otherwise the segment stays one raw region.
#pragma once

#include <functional>

#include "coders/mathcodec/stream/program.h"

namespace mc::m2 {

// The regions of the `len` bytes at `data`; their lengths add up to `len`.
// Exceptions of the planners and the estimates pass to the caller; those of
// the tuple and text-like trials count as "not found".
Prog discover(const u8* data, u64 len);

// The final choice among priced candidates (in the order they were made):
// the cheapest below 0.995 x base, the earlier on equal costs; a record
// candidate above 0.5 x base must also pass `check` (the packing check),
// else it is dropped and the choice runs again. costs.size() for none.
u64 final_choice(const mcvec<double>& costs, const mcvec<u8>& record, double base,
                 const std::function<bool(u64)>& check);

// Chunks of 16 a record candidate must win in the packing check.
inline constexpr int kPackingWins = 12;

// Set for the discoveries' optional timing counters; cleared by the driver.
extern thread_local bool g_tm;

}  // namespace mc::m2
