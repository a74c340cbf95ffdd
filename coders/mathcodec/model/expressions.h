// The numeric building blocks the value stages share, so that the encoder's
// forward transform predicts exactly what the decoder rebuilds: the integer
// rules of the stage transforms (64-bit two's complement), the expression
// evaluator over binary64 bit patterns (`evb`) and its native-double twin for
// planning (`ev`), windowed sums, the lookup of an outside key table, the
// float predictions of integer keys and rationals, the quantiser, and the
// grouping and aggregation of a key table. Every float step goes through
// `mcf`; failures go through `fail`.
#pragma once

#include "coders/mathcodec/model/program_pieces.h"

namespace mc::tv {

// Integer quotient rounded toward minus infinity and the remainder with the
// sign of d, wrapping where the processor would trap: floor_div(-2^63, -1)
// is -2^63 and floor_mod(-2^63, -1) is 0. A zero divisor fails "bad stage
// divisor", in the encoder and the decoder alike.
i64 floor_div(i64 n, i64 d);
i64 floor_mod(i64 n, i64 d);
// floor_div(2n + d, 2d) for n >= 0, -floor_div(d - 2n, 2d) below, wrapping;
// for d > 0 the nearest integer to n / d with halves away from zero. A
// divisor whose double wraps to zero (0 or -2^63) fails "bad stage divisor".
i64 round_div(i64 n, i64 d);

// The window additions (and comparisons) one decode may make: set from the
// block size by the decode entry, restored on the way out. Outside a decode
// there is no bound. Going past it fails "expression too costly".
class SumBudgetScope {
 public:
  explicit SumBudgetScope(u64 block_size);
  ~SumBudgetScope();
  SumBudgetScope(const SumBudgetScope&) = delete;
  SumBudgetScope& operator=(const SumBudgetScope&) = delete;

 private:
  u64 previous_;
};

// Node `index` of an expression (children before their parents) over float
// leaf columns; every non-finite result becomes mcf::kNaN. A node index past
// the list or a leaf past the leaf columns fails "index out of range"; a
// child not below its node or nesting deeper than 64 fails "bad expression
// node".
mcvec<u64> evb(const mcvec<ExNode>& nodes, int index, const mcvec<mcvec<u64>>& leaves);
// The same over native doubles, bit for bit equal to `evb`; planning only,
// never charged to the budget.
mcvec<double> ev(const mcvec<ExNode>& nodes, int index, const mcvec<mcvec<double>>& leaves);

// Sums of the w values ending at each row, each summed afresh left to right;
// rows without a full window (all when w is 0 or past the column) are NaN.
mcvec<u64> roll_sum_b(const mcvec<u64>& x, u64 w);
mcvec<double> roll_sum(const mcvec<double>& x, u64 w);

// Per row of `keys`, the value of the leaf's table column at the last table
// row whose key is at or before `mult` x key; NaN before the first.
mcvec<u64> ext_eval_b(const TLeaf& leaf, const mcvec<i64>& keys);

// The float of each integer key divided by 10^digits (the stage's `digits`;
// width 32 from `byte1` narrows it to binary32, sign-extended).
void conveq_pred(const TStage& stage, const mcvec<i64>& keys, mcvec<i64>& out);

// x x 10^digits rounded to an integer (`half_up`: floor(y + 0.5), else
// halves to even); false with out 0 for a non-finite x or |y| >= 4e18.
bool quant1b(u64 x, i64 digits, bool half_up, i64& out);
// A finite binary64 x with |x| < 2^63 rounded to an integer: floor, or to
// nearest with halves to even.
i64 to_integer(u64 x, bool floor);

// The float nearest to t x p / q (halves up, or to even with `ties_even`),
// divided by f and narrowed to binary32 (sign-extended) for width 32.
i64 gen_bits_b(i64 t, i64 q, int width, bool ties_even, i64 p, u64 f);

// A key table's rows grouped into buckets of `step` keys from `origin`.
struct Groups {
  mcvec<i64> order;        // rows stably sorted by key
  mcvec<i64> bucket_keys;  // one per group, ascending
  mcvec<i64> starts;       // per group, [start, end) in `order`
  mcvec<i64> ends;
};

Groups roll_groups(int table, i64 step, i64 origin);
// One value per group of table column `column` scaled to `digits`: mode 0
// first, 1 last, 2 maximum, 3 minimum, 4 sum, other the row count x 10^d.
mcvec<i64> roll_agg(int table, const Groups& groups, int column, int mode, int digits);

}  // namespace mc::tv
