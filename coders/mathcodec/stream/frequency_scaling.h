// The encoder's frequency tables: counts scaled to a power-of-two total
// (`normalize`), coarsened to cheaper headers (`tv::quant_freq`), and priced
// exactly as the table writer and the rANS coder would spend them. All of it
// is fixed IEEE double arithmetic with `dmath::log2`, so every machine makes
// the same tables and the same payload.
#pragma once

#include "coders/mathcodec/stream/bit_io.h"
#include "coders/mathcodec/stream/frequency_tables.h"

namespace mc {

// n counts to frequencies summing to exactly 2^scale, every non-zero count
// at least 1, the rounding repaired where it costs fewest bits. Fails
// "alphabet too large for the table" when no symbol can take or give a unit.
void normalize(const u64* counts, u64 n, int scale, mcvec<u32>& out);

namespace tv {

// Keeps p + 1 significant bits (rounded half up) of every non-zero frequency
// but the first largest, which takes the rest of 2^scale; false when the
// others reach 2^scale.
bool quant_freq(const mcvec<u32>& table, int precision, int scale, mcvec<u32>& out);

// The precisions a plan tries quant_freq at, coarsest first.
inline constexpr int kQuantPrecisions[] = {2, 3, 4, 6, 15};

// The bits hp_table writes for `table` with this base (non-zero means 1).
double table_cost(const mcvec<u32>& table, int base);

// Bits of coding the counts with the table: sum of (scale - log2 f) x count
// over the occurring symbols, log2 0 taken as 0.
double ent_bits_t(const u64* counts, const mcvec<u32>& table, int scale);

// Builds the complete bucket (mode-3) plan of a stream from its bucket
// histogram and prices it: the table precision with the fewest total bits.
void bucket_plan_cost(const BucketHist& hist, SPlan& plan, double& cost, u64 count, i64 min,
                      i64 max);

}  // namespace tv
}  // namespace mc
