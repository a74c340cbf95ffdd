// The planning sandbox and the stage prices every planner of text, table
// and fields discovery builds on: a stage is tried on a copy of a column
// exactly as the encoder would apply it, and charged its parameter bits, a
// fixed 16 bits and the estimated bits of its side streams (never the
// residual itself, which the caller prices).
#pragma once

#include "coders/mathcodec/search/stage_search.h"

namespace mc::m2::dtx {

// A planning sandbox: a scratch frame the owner copies its frame into, empty
// hints, and a forward model over a source it never reads. Keyed stages
// find the columns they name in the model's decoder, which the owner fills
// before planning. It points into itself, so it is held by pointer and
// never copied or moved.
using Sand = Sandbox;

// Parameter charge of a stage by its type (0 for the types without stored
// parameters).
double pbits_of(const tv::TStage& st);

// Applies `st` to `col` in place and returns its price: parameters, the
// fixed 16 bits and its side streams. A dictionary (type 1) on a non-empty
// column ranks the values directly through a dictionary of up to 2^20
// entries and prices the first differences of the distinct values.
double apply_stage(Sand& sb, const tv::TStage& st, mcvec<i64>& col);

// Bits of coding `col` with its own symbol frequencies (values 0..maxv; any
// other value fails "index out of range"); 0 for an empty column.
double h0_bits(const mcvec<i64>& col, u64 maxv);

// A bucket stage (type 16) fitted to `col` with `n` as its value count: the
// sign flag set when a value is negative, and the contexts the column's
// values are coded under.
tv::TStage mk_bucket(const mcvec<i64>& col, u64 n);

}  // namespace mc::m2::dtx
