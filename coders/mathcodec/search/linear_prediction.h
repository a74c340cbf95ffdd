// Linear-prediction candidates: a column close to a fixed small rational
// multiple of another column of the same rows (a tax that is a share of an
// amount) is offered to the pipeline search as a type-25 stage against the
// best-correlated key columns, the factor fitted in closed form.
#pragma once

#include "coders/mathcodec/search/pipeline_search.h"

namespace mc::m2::dtx {

// One key column with the sums its correlation and slope need, taken once
// when a generator is made: Σx, Σx², the mean, the centred sum of squares
// Σx² − (Σx)²/n (−1 when the column does not hold n values, which keeps
// it out of every ranking) and whether a value is negative.
struct KeyFit {
  tv::Key key;
  mcvec<i64> col;
  double sum = 0;
  double sumsq = 0;
  double mean = 0;
  double sxx = -1;
  bool neg = false;
};

KeyFit key_fit(const tv::Key& key, const mcvec<i64>& col, u64 n);

// A key's place in a ranking and the factor num/den (den 1..64) of y over
// it; num and den 0 when the slope gives none (beyond 1e9, 0 or exactly 1).
struct KeyCorr {
  u64 index = 0;
  i64 num = 0;
  i64 den = 0;
};

// For a column y of n values that is not constant: the at most `max_keys`
// of `keys` best correlated with it (strongest first, ties by index), each
// with the continued-fraction approximation of its slope (ratio of sums
// for non-negative columns, else least squares through the origin). Empty
// for another y.
mcvec<KeyCorr> correlated_keys(const mcvec<KeyFit>& keys, const mcvec<i64>& y, u64 n, u64 max_keys);

// A candidate generator over the keys whose columns (resolved now through
// the sandbox's decoder and copied) have exactly n values. Called with a
// column y of n values that is not constant, it appends for each of the
// `max_keys` keys best correlated with y one type-25 stage whose factor
// i1/i2 (i2 at most 64) is the continued-fraction approximation of the
// slope (ratio of sums for non-negative columns, else least squares through
// the origin); no stage for a factor of 1, a slope beyond 1e9 or none.
CandGen linpred_extra(Sand& sand, const mcvec<tv::Key>& keys, u64 n, u64 max_keys);

}  // namespace mc::m2::dtx
