// Numeric helpers of slot planning and the record of one latent column.
// All of them are deterministic: integer arithmetic, IEEE basic operations
// on binary64 and rounding to nearest with ties to even.
#pragma once

#include <map>
#include <set>
#include <string>

#include "coders/mathcodec/model/program_pieces.h"

namespace mc::m2::dtx {

// One latent column of a numeric plan: "F", "den" or "g" (one integer per
// row in `vals`), or an "M" column of float factors per row with its
// segments' first rows and their factors' bits shifted right by 20.
struct LatP {
  i32 id = 0;
  bool fl = false;
  mcvec<i64> vals;
  mcvec<double> fvals;
  mcvec<i64> starts;
  mcvec<i64> codes;
  std::string name;
};

// The numeric plan of one class: the latent columns its pipelines read
// (ascending by id) and, per slot it planned, the pipeline chosen; slots
// without an entry are left to the generic planning.
struct NumPlan {
  mcvec<LatP> lats;
  std::map<int, mcvec<tv::TStage>> pipes;
  u64 reserved = 0;
};

// The minimum-cost state sequence over T rows and K states: `unary` holds
// row t's cost of state k at t x K + k, `trans` the cost from p to k at
// p x K + k; ties keep the lower state. T = K = 0 gives an empty path;
// exactly one of them 0 fails "index out of range".
void viterbi(const mcvec<double>& unary, u64 T, u64 K, const mcvec<double>& trans, mcvec<int>& path);

// The smallest k (1..65536) making every x[j] x k an integer within
// k x (unc[j] / 2 + half a unit of the `dec`-th decimal) + 1e-9, that width
// staying at most 0.15; 0 when none, 1 for an empty x.
i64 min_quantum(const mcvec<double>& x, const mcvec<double>& unc, int dec);

// The median (mean of the middle two for an even count); 0 when empty.
double median_of(mcvec<double> v);

// Over the pairs with a[i] > 0 and b[i] = q x g, g in `allowed` and
// dividing a[i]: `counts` of the quotients a[i] / g, and into `out`,
// largest first, the frequent ones (at least max(3, 2 % of a's size)) that
// divide no larger frequent one.
void maximal_under_divisibility(const mcvec<i64>& a, const mcvec<i64>& b, i64 q, const std::set<i64>& allowed,
                                mcvec<i64>& out, std::map<i64, u64>& counts);

// The value of a float slot's stored bits (a 32-bit float in the low half
// when `fbits` is 32) and back: a 32-bit float sign-extended, as the parser
// stores it.
double value_of(i64 bits, int fbits);
i64 bits_of(double v, int fbits);

// rint(u x the value of `bits`), the minimum 64-bit integer when that is
// 2^63 or more in magnitude (or NaN).
i64 nearest_tick(i64 bits, i64 u, int fbits);

// Whether tick count t at unit u prints back as `bits`: (u + 2 t 10^dec)
// div 2u at `dec` decimals, a tie (exact quotient) that is odd lowered by 1
// when `even`. Never for u < 1 or more than 18 decimals.
bool tick_prints(i64 bits, int fbits, i64 t, i64 u, int dec, bool even);

// Per value (IEEE bits of width `fbits`) the tick count t at unit den[i]
// whose print round-half-up(t x 10^dec / den[i]) at `dec` decimals gives
// the value back, tried at the nearest tick and its two neighbours;
// `exact` is 1 where one did, else the tick stays the nearest.
void exact_ticks_v(const mcvec<i64>& bits, const mcvec<i64>& den, int fbits, int dec, mcvec<i64>& ticks,
                   mcvec<char>& exact);

}  // namespace mc::m2::dtx
