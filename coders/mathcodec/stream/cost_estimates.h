// Fast estimates of what integer streams and region programs cost, for
// discovery to compare candidates without building plans or running a
// coder. Fixed integer and IEEE double arithmetic with `dmath::log2`: equal
// inputs give bit-identical costs on every machine and in every thread.
#pragma once

#include "coders/mathcodec/numerics/basics.h"
#include "coders/mathcodec/stream/program.h"

namespace mc {

namespace m2 {

// The per-thread counting hash (home slot: ((v x 0x9E3779B97F4A7C15) >> 20)
// masked, linear probing); generations spare clearing between uses.
struct Counter {
  mcvec<i64> keys;
  mcvec<u32> counts;
  mcvec<u32> stamps;
  u32 gen = 0;
  u64 size = 0;
  u64 mask = 0;
  mcvec<u64> used;  // slots claimed in this generation, in claiming order

  // Prepares an empty table of at least 16 and 2n slots; it never shrinks.
  void reset(u64 n);
  // Counts one occurrence of v.
  void insert(i64 v);
};

// The calling thread's Counter.
Counter& counter();

// Estimated bits of one stream: the smaller of the bucket and the value
// estimate, plus 1; exactly 1 for an empty stream. `bytes` marks streams of
// byte values.
double scost(const i64* values, u64 n, bool bytes);
// scost of a whole column of integer (not byte) values.
double scost(const mcvec<i64>& values);
double bucket_bits_i(const i64* values, u64 n);
double stream_bits_i(const i64* values, u64 n, bool bytes);
// Prices a count list (symbol counts in first-occurrence order summing to
// n) whose symbols span `span`.
double bits_tail(const u32* counts, u64 k, u64 n, u64 span, bool bytes);
// Estimated bits of a region program on its input: 8 per program byte plus
// the cost of every stream its forward transforms make.
double est_prog(const Prog& prog, const u8* data, u64 size);
// Distinct values of a column, counted with the thread's Counter.
u64 distinct_count(const mcvec<i64>& values);

}  // namespace m2

namespace tv {

// floor(log2 x) << 16 with 16 fraction bits, exact to the bit by repeated
// squaring; 0 for x <= 1.
u32 lgq(u64 x);

// log2 c as `dmath::log2` gives it, memoised per thread up to 65536.
double log2_count(u32 c);

}  // namespace tv
}  // namespace mc
