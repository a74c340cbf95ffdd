// The record stages (bits, delta, pool, grid, intgrid) that turn a numeric
// field of fixed-width records into an integer column and back. The record
// kind chains them per slot, the value stages of types 22 and 23 embed one,
// and the record planner prices them.
#pragma once

#include "coders/mathcodec/stream/program.h"

namespace mc::m2 {

// One record stage; the fields a type does not use keep their defaults.
struct Stage {
  enum Type : u32 { kBits = 0, kDelta = 1, kPool = 2, kGrid = 3, kIntGrid = 4 };
  u32 type = kBits;
  u32 width = 0;    // bits, grid: the slot width the stage applies to
  u64 step = 0;     // grid: spacing (binary64 bits)
  u64 phase = 0;    // grid: origin (binary64 bits)
  u64 divisor = 0;  // grid: when not +-0, values are q / divisor
  i64 int_step = 1;    // intgrid: spacing, never 0
  i64 int_offset = 0;  // intgrid: origin
};

// Transforms a column in place, appending the stage's side stream (pool,
// grid and intgrid have one). A pool stage fails "index out of range" on an
// empty column.
void stage_fwd(const Stage& stage, mcvec<i64>& x, Streams& streams);
// The pool stage's forward with a dictionary of at most `limit` distinct
// values before it falls back to sorting: each value becomes its rank among
// the distinct values, which are appended as one stream of first
// differences.
void pool_fwd(mcvec<i64>& x, Streams& streams, i64 limit);
// Undoes stage_fwd; `side` is the stage's side stream (null for bits and
// delta).
void stage_inv(const Stage& stage, mcvec<i64>& x, const mcvec<i64>* side);

}  // namespace mc::m2
