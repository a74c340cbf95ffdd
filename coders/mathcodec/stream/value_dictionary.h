// `Dict`: the distinct values of one stream with their counts, the symbols of
// a dictionary (mode-2) plan. Small value ranges are counted in a direct
// table, wide ones in a multiplicative hash; either way the values end up
// sorted and ranked.
#pragma once

#include "coders/mathcodec/numerics/basics.h"

namespace mc {

inline constexpr u64 kGoldenRatio64 = 0x9E3779B97F4A7C15;

struct Dict {
  mcvec<i64> values;    // the distinct values, ascending
  mcvec<u64> counts;    // occurrences of each, same order
  bool direct = false;  // built with the direct counting table
  i64 base = 0;         // direct: the smallest value
  mcvec<u32> rank;      // direct: position in `values` of value - base
  mcvec<i64> slot_value;
  mcvec<u32> slot_count;  // hashed: 0 marks an empty slot
  mcvec<u32> slot_rank;
  int shift = 64;        // hashed: 64 - log2(slot count)
  i64 limit = 65536;     // most distinct values accepted, set before build

  // Fills an empty dictionary from n values whose extremes are `smallest` and
  // `largest`: a direct table when largest - smallest < 2^22 and the range is
  // at most max(4096, 4n), else a hash of at least 2 x min(n, limit + 1)
  // slots. False as soon as more than `limit` distinct values occur.
  bool build(const i64* v, u64 n, i64 smallest, i64 largest);

  // Position of `v` in `values`; `v` must be one of them.
  u32 rank_of(i64 v) const;
  // Whether `v` is one of the values.
  bool contains(i64 v) const;
};

}  // namespace mc
