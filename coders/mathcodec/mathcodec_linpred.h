// Linear-prediction candidates: a column close to a fixed small rational
// multiple of another column of the same rows (a tax that is a share of an
// amount) is offered to the pipeline search as a type-25 stage against the
// best-correlated key columns, the factor fitted in closed form.
#pragma once

#include "coders/mathcodec/mathcodec_pipe.h"

namespace mc::m2::dtx {

// A candidate generator over the keys whose columns (resolved now through
// the sandbox's decoder and copied) have exactly n values. Called with a
// column y of n values that is not constant, it appends for each of the
// `max_keys` keys best correlated with y one type-25 stage whose factor
// i1/i2 (i2 at most 64) is the continued-fraction approximation of the
// slope (ratio of sums for non-negative columns, else least squares through
// the origin); no stage for a factor of 1, a slope beyond 1e9 or none.
CandGen linpred_extra(Sand& sand, const mcvec<tv::Key>& keys, u64 n, u64 max_keys);

}  // namespace mc::m2::dtx
