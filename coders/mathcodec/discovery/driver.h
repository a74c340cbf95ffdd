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

// The specialised discoveries the driver calls. Each fills `out` with a
// program for the whole segment and returns true when it found one worth
// taking; `option` is always false here. Tuple discovery also gives the
// ratio of its estimated cost to the raw cost.
namespace dtx {
bool discover_fields_impl(const u8* data, u64 len, Prog& out, bool option);
bool discover_table_impl(const u8* data, u64 len, Prog& out, bool option);
bool discover_text_impl(const u8* data, u64 len, Prog& out, bool option);

// Test-only: with `on` false, table discovery finds nothing, so that a test
// or a benchmark can weigh what it gains. On by default.
void set_table_discovery(bool on);
// Test-only: the same for fields discovery.
void set_fields_discovery(bool on);
}  // namespace dtx
bool discover_tuple(const u8* data, u64 len, Prog& out, double& ratio, bool option);

// Text discovery for callers that weigh its program against their own:
// a standard exception of the attempt gives false, `out` untouched.
bool discover_text(const u8* data, u64 len, Prog& out, bool option);

// Set for the discoveries' optional timing counters; cleared by the driver.
extern thread_local bool g_tm;

}  // namespace mc::m2
