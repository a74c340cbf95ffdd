// Stream plan choice: the cheapest way to code one integer stream of the MC2
// container (empty, a constant, a value dictionary with a frequency table,
// value buckets with a frequency table and raw low bits, or a base with a
// fixed bit width), chosen from the stream's extremes, its dictionary and
// its bucket histogram without trial coding.
#pragma once

#include "coders/mathcodec/stream/bit_io.h"

namespace mc::tv {

// The plan of the n values, and in `width` the bit width of a base-and-width
// plan (0 for the others). Leaves the bucket histogram it built, if any, in
// the thread's cache (`g_bp_bc`, `g_bp_raw`, `g_bp_have`). On equal costs the
// base-and-width plan wins over the dictionary, the dictionary over buckets.
void best_plan(const i64* values, u64 n, SPlan& plan, int& width);

// Prices the dictionary plan `plan` (mode 2, its dictionary built) at one
// scale: sets the scale and returns the fewest bits over the table
// precisions, with that precision's table in `table`.
double dict_scale_cost(SPlan& plan, int scale, mcvec<u32>& table);

}  // namespace mc::tv
