// Frequency tables of the rANS-coded plans: their bit format in plan headers,
// the plan header writer `tv::hp_plan` with the exact header cost
// `tv::hdr_bits`, the value buckets of mode 3, the decoding and cumulative
// tables, and the 8-state interleaved rANS encoder whose output the stream
// source decodes.
#pragma once

#include <array>
#include <vector>

#include "coders/mathcodec/stream/bit_io.h"

namespace mc {

// Every state lies in [kRansLow, 2^31) between symbols.
inline constexpr u32 kRansLow = u32{1} << 23;
inline constexpr int kRansStates = 8;
inline constexpr int kBuckets = 81;

// Bucket of a value: its zigzag z below 16, else 16 + bitlen(z) (21..80),
// with bitlen(z) - 1 raw bits below the top bit.
inline int bucket_of(i64 v) {
  const u64 z = ZigZag(v);
  return z < 16 ? static_cast<int>(z) : 16 + bitlen(z);
}

// The bucket counts of a stream and the raw bits its values need.
struct BucketHist {
  std::array<u64, kBuckets> counts{};
  u64 raw_bits = 0;

  void add(i64 v, u64 times = 1);
};

namespace tv {

// The bucket histogram the plan chooser built for the stream it planned last
// on this thread, valid while `g_bp_have` is set (the chooser clears it when
// it starts, `ResetState` too).
extern thread_local std::array<u64, kBuckets> g_bp_bc;
extern thread_local u64 g_bp_raw;

// The bucket histogram of a stream of n values under its plan: from the
// chooser's cache for a bucket plan while it is valid, from the dictionary's
// counts for a dictionary plan, else value by value.
void bucket_hist(const i64* values, u64 n, const SPlan& plan, BucketHist& hist);

}  // namespace tv

// Build the decoding table (2^scale entries of symbol << 32 | f << 16 | j)
// and the exclusive prefix sums of a frequency table.
void build_dtab(const mcvec<u32>& freq, int scale, mcvec<u64>& dtab);
void make_cum(const mcvec<u32>& freq, mcvec<u32>& cum);

namespace tv {

// Writes a frequency table (base 1 for dictionary tables, 0 for bucket
// tables); the symbol count and scale are the plan header's.
void hp_table(BW& bw, const mcvec<u32>& freq, int base);
// Reads a table of n symbols summing to 2^scale into `freq`; fails "bad
// frequency table" when the implied symbol is not below n or the written
// frequencies reach 2^scale.
void hg_table(BR& br, u64 n, mcvec<u32>& freq, int scale, int base);

// Writes the header of a plan of modes 0 to 5; `width` is mode 4's raw-bit
// width. With `no_table` the frequency table of modes 2 and 3 is left out.
void hp_plan(BW& bw, const SPlan& plan, int width, bool no_table);
// The exact number of bits hp_plan writes for these arguments.
double hdr_bits(const SPlan& plan, int width, bool no_table);

}  // namespace tv

// The encoder's reciprocal of every frequency: floor((2^64 - 1) / f) + 1,
// which turns x / f into the high half of x times it for 31-bit states
// (0 for f of 0 or 1; a frequency of 1 divides by itself).
void rans_recip(const mcvec<u32>& freq, mcvec<u64>& recip);

// One stream's symbols for the rANS encoder, with its plan's tables.
struct RansStream {
  const u16* symbols = nullptr;
  u64 count = 0;
  const u32* freq = nullptr;
  const u32* cum = nullptr;
  const u64* recip = nullptr;  // from rans_recip
  int scale = 12;
};

// rANS-codes every stream's symbols, appending the rANS region: the eight
// final states big-endian, then the renormalisation bytes in the order the
// decoder reads them. States start at 2^23; streams go last to first, each
// from its last symbol to its first, symbol k with state k mod 8.
void rans_encode(const std::vector<RansStream>& streams, std::vector<u8>& out);

}  // namespace mc
