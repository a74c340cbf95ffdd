// The pipeline search of one integer column in a planning sandbox: a
// greedy, depth-limited walk over delta, integer-grid, rational-grid and
// caller-given candidate stages, with a dictionary as a final option, and
// the two prices planners compare finished pipelines by. Every price is
// estimated bits from `apply_stage` and `scost`.
#pragma once

#include <functional>

#include "coders/mathcodec/search/sandbox.h"

namespace mc::m2 {

// A chosen pipeline (applied first to last) and its estimated bits; an
// empty pipe costs 1e300 so that any priced one replaces it.
struct Pipe {
  mcvec<tv::TStage> stages;
  double cost = 1e300;
};

namespace dtx {

// Appends the candidate stages it proposes for the current residual.
using CandGen = std::function<void(const mcvec<i64>& residual, mcvec<tv::TStage>& out)>;

// Offers `mk_bucket(column, n)` for a column of exactly n values, n > 0,
// and nothing for one a stage shortened.
CandGen bucket_cands(u64 n);

// The cheapest pipeline found for `col`, always beginning with `base`:
// `greedy_search` at most `depth` steps deep with `apply_stage` prices and
// as candidates the grid ones (the rational grid unless `g_no_rat`), what
// `gen` appends, then `extra`. `gen` may be null; the sandbox's decoder
// must hold the columns keyed candidates name.
Pipe search_pipeline_x(Sand& sb, mcvec<i64> col, const mcvec<tv::TStage>& base, const mcvec<tv::TStage>& extra,
                       const CandGen* gen, int depth);

// The search's two rules (see stage_search.h).
using m2::gains_step;
using m2::prefers_greedy;

// Bits of `st` on `col`: the stage prices plus the final column's. `res`
// receives the final column; `lat` the column after the last flagged stage
// (empty when none is flagged). Both may be null.
double pipe_cost(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col, mcvec<i64>* res = nullptr,
                 mcvec<i64>* lat = nullptr);

// Leaves in the sandbox's decoder what a decoder holds of slot (c, s) once
// `stages` code its value column: the final column as the residual and the
// column after the last flagged stage (else the value column itself) as the
// published column. Returns pipe_cost.
double publish_slot(Sand& sb, u64 c, u64 s, const mcvec<tv::TStage>& stages);

// Leaves in the sandbox's decoder what a decoder holds of a token slot
// (c, s) coded in mode 3: each row's dictionary index as its values and
// published column, and the index column after its stages as residual.
void publish_tokens(Sand& sb, u64 c, u64 s, mcvec<i64> ids, mcvec<i64> index);

// pipe_cost on a sample of rows, grown to the whole table by the thread's
// `g_kr_scale` (rows of the table over rows sampled): linearly for a
// context split, else by the scale to a power between 1/4 and 1 that the
// cost's growth from half the sample to all of it suggests.
double pipe_cost_ext(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col);

// 2^x from a fixed sequence of binary64 operations: the whole part in the
// exponent bits, the fraction by the series of e^(u ln 2) to degree 21;
// above 1023 infinity, below -1074 zero.
double exp2_det(double x);

}  // namespace dtx
}  // namespace mc::m2
