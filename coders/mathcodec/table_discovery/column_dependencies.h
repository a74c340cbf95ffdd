// Pieces table discovery plans its columns with: the functional-dependency
// estimate that tells which other columns predict a column, and the
// candidate generators it hands the pipeline search. Each generator holds
// the row count of the column it was made for.
#pragma once

#include "coders/mathcodec/search/pipeline_search.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

// One candidate column of table discovery, made and owned by the driver.
struct FDSlot {
  int cls = 0;       // the column's class in the table frame
  int slot = 0;      // its slot in that class
  u64 nvals = 0;     // distinct values of the column
  mcvec<u64> keys;   // per table row, the column's value identity there
  mcvec<u64> vals;   // the value identity (below 2^20) at each own row
  mcvec<u32> rows;   // the table row of each own row
};

// The counting hash of `fd_est`: the thread's generation-stamped counter.
using FDHash = Counter;

// The calling thread's counts of predictor keys and of joint keys, made on
// first use by `mc_tls_obj` and freed by the reset.
extern thread_local FDHash* g_fdk_p;
extern thread_local FDHash* g_fdp_p;

// Dense ids of 64-bit values in first-seen order: open addressing on the
// high 32 bits of v x 0x9E3779B97F4A7C15, generation stamps instead of
// clearing between columns.
struct IdMap {
  mcvec<u64> keys;
  mcvec<u32> ids;
  mcvec<u32> stamps;
  u32 gen = 0;
  u64 mask = 0;
  u32 next = 0;  // ids given in this generation

  // Starts a new column of up to n values: at least 64 and 2n + 2 slots.
  void reset(u64 n);
  // The id of v, a new one when v is new to this column.
  u32 id(u64 v);
};

// The calling thread's IdMap, made on first use and freed by the reset.
extern thread_local IdMap* g_idm_p;

// Estimated bits of `a`'s values when the values of `b` (never null) and
// of `c` (unless null) at the same table row are known: the conditional entropy plus, per
// distinct joint combination, the bits naming one of a's values. 0 when a
// has no rows. An own row naming a table row past b's or c's keys fails
// "index out of range".
double fd_est(const FDSlot& a, const FDSlot* b, const FDSlot* c);

// The main search's generator of a numeric column of n values: the bucket
// offer, then, on the first two calls since the driver last set `calls` to
// 0, a subtraction stage (type 4) keyed on each of `keys` alone, in order,
// followed by what `linpred` (may be empty) appends. `calls` must outlive
// the generator.
CandGen num_cands(u64 n, const mcvec<tv::Key>& keys, CandGen linpred, int& calls);

}  // namespace mc::m2::dtx
