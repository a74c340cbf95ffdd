// The integer rules, expression evaluators, windowed sums and key-table aggregates of the stages.
#include "coders/mathcodec/model/expressions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "coders/mathcodec/model/key_tables.h"
#include "coders/mathcodec/numerics/soft_float.h"

namespace mc::tv {

namespace {

constexpr i64 kMin = std::numeric_limits<i64>::min();
// Doubles as the mark for "no budget set", so a real budget has to stay below it.
constexpr u64 kUnbounded = std::numeric_limits<u64>::max();
// Window work a decode may do: this many operations per block byte, plus a
// floor for small blocks.
constexpr u64 kOpsPerByte = 256;
constexpr u64 kBaseOps = u64{1} << 24;
// Deepest expression the evaluator recurses into.
constexpr int kMaxEvalDepth = 64;
// |y| at or above 4e18 cannot be quantised.
constexpr u64 kQuantLimit = 0x43CBC16D674EC7FF;
constexpr u64 kMinusOne = 0xBFF0000000000000;
constexpr u64 kTen = 0x4024000000000000;

// One budget per thread, set by SumBudgetScope; outside such a scope charge does nothing.
thread_local u64 g_ops_left = kUnbounded;

// Takes `count` operations from the decode's budget.
void charge(u64 count) {
  if (g_ops_left == kUnbounded) return;
  // Tested before subtracting, so the unsigned counter cannot wrap; using up the budget exactly is
  // allowed.
  if (count > g_ops_left) fail("expression too costly");
  g_ops_left -= count;
}

// Window work of w-wide windows over n rows.
void charge_windows(u64 n, u64 w) {
  if (w == 0 || n < w) return;
  // The product can exceed 64 bits, so it is formed in 128 and then capped. For n = 1000 and w =
  // 10 it is 991 windows of 10, or 9910 operations.
  const unsigned __int128 ops = static_cast<unsigned __int128>(n - w + 1) * w;
  charge(ops > kUnbounded - 1 ? kUnbounded - 1 : static_cast<u64>(ops));
}

// A binary32 pattern with its sign bit set becomes a negative number: 0xBF800000, which is -1.0,
// gives -1082130432.
i64 sign_extend32(u32 v) { return static_cast<i64>(static_cast<i32>(v)); }

// The two arithmetics of the evaluator: binary64 patterns through mcf, and
// native doubles. Both give the same bits for the same steps.
struct Soft {
  using T = u64;
  static constexpr T nan() { return mcf::kNaN; }
  static bool is_nan(T a) { return mcf::is_nan(a); }
  static bool finite(T a) { return (a & mcf::kExponent) != mcf::kExponent; }
  static T quiet(T a) { return a | mcf::kQuiet; }
  static T add(T a, T b) { return mcf::add(a, b); }
  // Subtraction is addition with the sign bit of b flipped.
  static T sub(T a, T b) { return mcf::add(a, b ^ mcf::kSign); }
  static T mul(T a, T b) { return mcf::mul(a, b); }
  static T div(T a, T b) { return mcf::div(a, b); }
  static T sqrt(T a) { return mcf::sqrt(a); }
  static T from_i64(i64 v) { return mcf::from_i64(v); }
  static T minus_one() { return kMinusOne; }
  // a < b for non-NaN values; zeros compare equal.
  static bool less(T a, T b) {
    // The two zeros differ in their bits, so they must be caught before the patterns are compared.
    if (mcf::is_zero(a) && mcf::is_zero(b)) return false;
    const bool na = a >> 63 != 0;
    const bool nb = b >> 63 != 0;
    if (na != nb) return na;
    // With equal signs the patterns order by magnitude, and for negatives the larger magnitude is
    // the smaller value, as with -2 and -1.
    return na ? (a & ~mcf::kSign) > (b & ~mcf::kSign) : a < b;
  }
  static bool negative(T a) { return a >> 63 != 0; }
  static bool is_zero(T a) { return mcf::is_zero(a); }
  static T rem(T y, T m);
  static void charge(u64 n, u64 w) { charge_windows(n, w); }
};

struct Native {
  using T = double;
  static T nan() { return std::bit_cast<double>(mcf::kNaN); }
  static bool is_nan(T a) { return std::isnan(a); }
  static bool finite(T a) { return std::isfinite(a); }
  static T quiet(T a) { return a; }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return a / b; }
  static T sqrt(T a) { return std::sqrt(a); }
  static T from_i64(i64 v) { return static_cast<double>(v); }
  static T minus_one() { return -1.0; }
  static bool less(T a, T b) { return a < b; }
  static bool negative(T a) { return std::signbit(a); }
  static bool is_zero(T a) { return a == 0.0; }
  static T rem(T y, T m) { return std::fmod(y, m); }
  // Only the pattern arithmetic draws on the budget; evaluation in doubles is not limited.
  static void charge(u64, u64) {}
};

// The exact remainder of finite y by finite non-zero m, |y| >= |m|, with the
// sign of y: the significands shifted and reduced 64 bits at a time.
u64 Soft::rem(u64 y, u64 m) {
  // These cases have no remainder and give NaN, as fmod does.
  if (is_nan(y) || is_nan(m) || !finite(y) || mcf::is_zero(m)) return mcf::kDefaultNaN;
  // An infinite modulus, or one larger in magnitude than y, leaves y as it is.
  if (!finite(m) || (y & ~mcf::kSign) < (m & ~mcf::kSign)) return y;
  const mcf::detail::Unpacked uy = mcf::detail::unpack(y);
  const mcf::detail::Unpacked um = mcf::detail::unpack(m);
  // Both numbers are a significand times a power of two, so the reduction works on y's significand
  // in units of m's exponent. In small numbers, for y = 5 x 2^3 and m = 3, r starts as 5 mod 3 =
  // 2, then 2 x 8 mod 3 = 1, which is 40 mod 3.
  unsigned __int128 r = uy.sig % um.sig;
  for (i32 left = uy.exp - um.exp; left > 0 && r != 0;) {
    const int step = std::min<i32>(left, 64);
    // r is below the modulus's significand, which fits in 64 bits, so a shift by up to 64 stays
    // within 128.
    r = (r << step) % um.sig;
    left -= step;
  }
  const u64 sign = y & mcf::kSign;
  // An exact multiple gives a zero that carries y's sign.
  if (r == 0) return sign;
  return mcf::pack64(sign, um.exp, static_cast<u64>(r), false);
}

template <class A>
using Col = mcvec<typename A::T>;

template <class A>
Col<A> filled_nan(u64 n) {
  return Col<A>(n, A::nan());
}

template <class A>
Col<A> window_sums(const Col<A>& x, u64 w) {
  // Sum of each full window, with NaN in the first w - 1 rows: 1, 2, 3, 4 with w = 3 gives NaN,
  // NaN, 6, 9.
  const u64 n = x.size();
  Col<A> out = filled_nan<A>(n);
  if (w == 0 || n < w) return out;
  A::charge(n, w);
  for (u64 i = w - 1; i < n; ++i) {
    // Each window is added afresh from its oldest value. A running sum would be cheaper but rounds
    // differently, so the results would no longer match bit for bit.
    typename A::T s = x.data()[i - w + 1];
    for (u64 k = i - w + 2; k <= i; ++k) s = A::add(s, x.data()[k]);
    out.data()[i] = s;
  }
  return out;
}

// Minimum (op 5) or maximum (other ops) of each full window, the later of
// two equal values kept, NaN as soon as one is met.
template <class A>
Col<A> window_extreme(const Col<A>& x, u64 w, bool minimum) {
  const u64 n = x.size();
  Col<A> out = filled_nan<A>(n);
  if (w == 0 || n < w) return out;
  A::charge(n, w);
  for (u64 i = w - 1; i < n; ++i) {
    typename A::T run = x.data()[i - w + 1];
    for (u64 k = i - w + 2; k <= i && !A::is_nan(run); ++k) {
      const typename A::T v = x.data()[k];
      if (A::is_nan(v)) {
        // Setting run to NaN also ends the inner loop.
        run = A::nan();
      } else if (minimum ? !A::less(run, v) : !A::less(v, run)) {
        // Taking the later of two equals shows only for zeros, the one case where equal values
        // differ in their bits.
        run = v;
      }
    }
    // The window's first value is not tested in the loop and may be a NaN of another pattern; this
    // brings it to the common one.
    out.data()[i] = A::is_nan(run) ? A::nan() : run;
  }
  return out;
}

// Population (op 3) or sample (op 4) standard deviation of each full window.
template <class A>
Col<A> window_deviation(const Col<A>& x, u64 w, typename A::T whole, bool sample) {
  const u64 n = x.size();
  Col<A> out = filled_nan<A>(n);
  if (w == 0 || n < w) return out;
  const Col<A> sums = window_sums<A>(x, w);
  // A second charge, for the pass over the differences; window_sums has already charged for the
  // means.
  A::charge(n, w);
  // A sample window of one row divides by zero, and since its sum of squares is zero too, the
  // result is NaN. For the window 2, 4 the mean is 3 and the sum 2, giving 1 for the population
  // and the square root of 2 for the sample.
  const typename A::T d = sample ? (w - 1 == 0 ? typename A::T{} : A::from_i64(static_cast<i64>(w - 1))) : whole;
  for (u64 i = w - 1; i < n; ++i) {
    const typename A::T mean = A::div(sums.data()[i], whole);
    typename A::T sum{};
    for (u64 k = i - w + 1; k <= i; ++k) {
      const typename A::T diff = A::sub(x.data()[k], mean);
      const typename A::T term = A::mul(diff, diff);
      sum = k == i - w + 1 ? term : A::add(sum, term);
    }
    out.data()[i] = A::sqrt(A::div(sum, d));
  }
  return out;
}

template <class A>
Col<A> window(const Col<A>& x, const ExNode& node) {
  const u64 w = node.num;
  // For w = 0 the divisor does not matter, as the window functions return NaN throughout.
  const typename A::T whole = w == 0 ? typename A::T{} : A::from_i64(static_cast<i64>(w));
  switch (node.arg) {
    case 0: {
      Col<A> out = window_sums<A>(x, w);
      for (auto& v : out) v = A::div(v, whole);
      return out;
    }
    case 1: return window_sums<A>(x, w);
    case 2: {
      // Root mean square: the window 3, 4 gives the square root of (9 + 16) / 2, about 3.54.
      Col<A> squares(x.size());
      for (u64 i = 0; i < x.size(); ++i) squares.data()[i] = A::mul(x.data()[i], x.data()[i]);
      Col<A> out = window_sums<A>(squares, w);
      for (auto& v : out) v = A::sqrt(A::div(v, whole));
      return out;
    }
    case 3:
    case 4: return window_deviation<A>(x, w, whole, node.arg == 4);
    default: return window_extreme<A>(x, w, node.arg == 5);
  }
}

// Floored modulo: y's remainder moved to the modulus's sign.
template <class A>
Col<A> modulo(Col<A> x, const ExNode& node) {
  // The stored number is read as signed, so a modulus may be negative. A modulus of zero makes
  // each remainder NaN.
  const i64 m = static_cast<i64>(node.num);
  const typename A::T mod = m == 0 ? typename A::T{} : A::from_i64(m);
  const typename A::T off = node.snum == 0 ? typename A::T{} : A::from_i64(node.snum);
  for (auto& v : x) {
    const typename A::T y = A::add(v, off);
    typename A::T r = A::rem(y, mod);
    // With modulus 5, -7 leaves -2 and is moved to 3; with modulus -5, 7 leaves 2 and is moved to
    // -3. A zero remainder must not be moved, or it would turn into the modulus itself.
    if (!A::is_nan(r) && !A::is_zero(r) && A::negative(r) != A::negative(mod)) r = A::add(r, mod);
    v = r;
  }
  return x;
}

template <class A>
Col<A> eval(const mcvec<ExNode>& nodes, int index, const mcvec<Col<A>>& leaves, int depth) {
  if (index < 0 || static_cast<u64>(index) >= nodes.size()) mcvec_out_of_range();
  // The callers start at depth 1, so 64 nested nodes pass and the next one fails before the stack
  // can grow further.
  if (depth > kMaxEvalDepth) fail("bad expression node");
  const ExNode& node = nodes.data()[index];
  const auto child = [&](int at) {
    // A child must stand before its parent in the list, which rules out cycles. Results are not
    // remembered, so a node used by two parents is evaluated twice.
    if (at < 0 || at >= index) fail("bad expression node");
    return eval<A>(nodes, at, leaves, depth + 1);
  };
  Col<A> out;
  switch (node.op) {
    case 0:
      if (node.index < 0) mcvec_out_of_range();
      out = leaves[static_cast<u64>(node.index)];
      break;
    case 1: {
      const Col<A> c = child(node.left);
      out = filled_nan<A>(c.size());
      // Shifts the column down by num rows: 5, 6, 7 with num 1 gives NaN, 5, 6. A shift past the
      // end leaves NaN in all rows.
      for (u64 i = node.num; i < c.size(); ++i) out.data()[i] = c.data()[i - node.num];
      break;
    }
    case 2: {
      const Col<A> c = child(node.left);
      out = filled_nan<A>(c.size());
      for (u64 i = 1; i < c.size(); ++i) {
        // Relative change from the previous row, quotient minus one: 10 then 12 gives about 0.2.
        const typename A::T q = A::div(c.data()[i], c.data()[i - 1]);
        out.data()[i] = A::is_nan(q) ? A::quiet(q) : A::add(q, A::minus_one());
      }
      break;
    }
    case 3: {
      const Col<A> c = child(node.left);
      out = filled_nan<A>(c.size());
      for (u64 i = 1; i < c.size(); ++i) {
        const typename A::T a = c.data()[i];
        const typename A::T b = c.data()[i - 1];
        out.data()[i] = A::is_nan(a) ? A::quiet(a) : A::is_nan(b) ? A::quiet(b) : A::sub(a, b);
      }
      break;
    }
    case 4: out = window<A>(child(node.left), node); break;
    case 5: {
      const Col<A> a = child(node.left);
      const Col<A> b = child(node.right);
      // The right column may be longer, its extra rows being ignored, but not shorter, since the
      // loop reads it unchecked.
      if (b.size() < a.size()) mcvec_out_of_range();
      out.resize(a.size());
      for (u64 i = 0; i < a.size(); ++i) out.data()[i] = A::div(a.data()[i], b.data()[i]);
      break;
    }
    case 6: out = modulo<A>(child(node.left), node); break;
    // An op outside 0 to 6 yields an empty column.
    default: return out;
  }
  // Infinities become NaN as well, so a division by zero reads as a missing value in the parent
  // node, and NaN results share a single bit pattern.
  for (auto& v : out) {
    if (!A::finite(v)) v = A::nan();
  }
  return out;
}

}  // namespace

// Rounds down with `floor`, otherwise to nearest with ties to even. The value must be finite and
// its result must fit in an i64; quant1b makes sure of both before calling.
i64 to_integer(u64 x, bool floor) {
  if (mcf::is_zero(x)) return 0;
  const mcf::detail::Unpacked u = mcf::detail::unpack(x);
  const bool negative = x >> 63 != 0;
  u64 whole = 0;
  u64 rest = 0;
  u64 half = 0;
  // The magnitude is split into a whole part and a remainder measured against one half. For 2.5
  // the remainder equals the half and 2 is even, so it stays 2, while 3.5 goes to 4.
  if (u.exp >= 0) {
    whole = u.sig << u.exp;
  } else if (u.exp > -64) {
    const int s = -u.exp;
    whole = u.sig >> s;
    rest = u.sig & ((u64{1} << s) - 1);
    half = u64{1} << (s - 1);
  } else {
    rest = u.sig;
    half = ~u64{0};  // far below one half
  }
  if (floor) {
    // The whole part is a magnitude, so rounding a negative value down means adding one: -2.5 has
    // whole 2, becomes 3 and returns -3.
    whole += negative && rest != 0 ? 1 : 0;
  } else if (rest > half || (rest == half && rest != 0 && (whole & 1) != 0)) {
    ++whole;
  }
  return negative ? -static_cast<i64>(whole) : static_cast<i64>(whole);
}

i64 floor_div(i64 n, i64 d) {
  if (d == 0) fail("bad stage divisor");
  // This quotient would be 2^63, which does not fit and is undefined in C++; it is made to wrap to
  // the minimum.
  if (n == kMin && d == -1) return kMin;
  const i64 q = n / d;
  // C++ division truncates towards zero, so an inexact quotient of unlike signs is one too high:
  // -7 / 2 gives -3 and is lowered to -4.
  return (n % d != 0 && (n < 0) != (d < 0)) ? q - 1 : q;
}

i64 floor_mod(i64 n, i64 d) {
  if (d == 0) fail("bad stage divisor");
  // The remainder is zero for each n, and asking the language for it would be undefined at the
  // smallest i64.
  if (d == -1) return 0;
  const i64 r = n % d;
  // A non-zero result takes the divisor's sign: -7 mod 2 starts as -1 and becomes 1.
  return (r != 0 && (r < 0) != (d < 0)) ? r + d : r;
}

// Nearest quotient, with ties away from zero for a positive divisor, found as the floor of (2n +
// d) / 2d. For 7 / 2 that is 16 / 4 = 4; -7 / 2 is worked on the mirrored value and gives -4. A
// zero divisor fails in floor_div.
i64 round_div(i64 n, i64 d) {
  const i64 twice = wrap_add(d, d);
  if (n >= 0) return floor_div(wrap_add(wrap_add(n, n), d), twice);
  return wrap_sub(0, floor_div(wrap_sub(d, wrap_add(n, n)), twice));
}

// Saves the budget in force so that scopes can nest. A block of 1000 bytes gets 256000 + 16777216
// = 17033216 operations.
SumBudgetScope::SumBudgetScope(u64 block_size) : previous_(g_ops_left) {
  const u64 per_byte = block_size > (kUnbounded - kBaseOps) / kOpsPerByte ? kUnbounded - kBaseOps
                                                                           : block_size * kOpsPerByte;
  // Held one below kUnbounded, which would otherwise mean no limit at all.
  g_ops_left = std::min(per_byte + kBaseOps, kUnbounded - 1);
}

// Puts the outer budget back as it was; work done inside this scope is not charged to it.
SumBudgetScope::~SumBudgetScope() { g_ops_left = previous_; }

mcvec<u64> evb(const mcvec<ExNode>& nodes, int index, const mcvec<mcvec<u64>>& leaves) {
  return eval<Soft>(nodes, index, leaves, 1);
}

mcvec<double> ev(const mcvec<ExNode>& nodes, int index, const mcvec<mcvec<double>>& leaves) {
  return eval<Native>(nodes, index, leaves, 1);
}

mcvec<u64> roll_sum_b(const mcvec<u64>& x, u64 w) { return window_sums<Soft>(x, w); }

mcvec<double> roll_sum(const mcvec<double>& x, u64 w) { return window_sums<Native>(x, w); }

// Looks up, for each key times leaf.e, the value of the last table row whose key is not above it.
// With table keys 10, 20, 30 and leaf.e = 10, key 2 looks for 20 and finds the second row, while
// key 0 lies before the first row and gives NaN.
mcvec<u64> ext_eval_b(const TLeaf& leaf, const mcvec<i64>& keys) {
  const STable& table = table_of(leaf.c);
  if (leaf.d < 0 || table.keycol < 0) mcvec_out_of_range();
  const SCol& values = table.cols[static_cast<u64>(leaf.d)];
  const SCol& key_col = table.cols[static_cast<u64>(table.keycol)];
  if (key_col.keys.size() < values.present.size() || values.reals.size() < values.present.size()) {
    mcvec_out_of_range();
  }
  // Rows without a value are dropped first, so a lookup falls back to the nearest earlier row that
  // has one.
  mcvec<u64> rows;
  for (u64 r = 0; r < values.present.size(); ++r) {
    if (values.present.data()[r] != 0) rows.push_back(r);
  }
  // Stable, so among equal keys the row that comes last in the table is the one found.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](u64 a, u64 b) { return key_col.keys.data()[a] < key_col.keys.data()[b]; });
  mcvec<i64> table_keys(rows.size());
  mcvec<u64> vals(rows.size());
  for (u64 j = 0; j < rows.size(); ++j) {
    table_keys.data()[j] = key_col.keys[rows.data()[j]];
    vals.data()[j] = values.reals[rows.data()[j]];
  }
  // Applied after sorting, so the change runs between neighbours in key order, skipping rows
  // without a value.
  if (leaf.flag != 0) {
    // The same relative change or difference an expression node makes.
    const ExNode change{.op = leaf.flag == 1 ? 2 : 3, .left = 0};
    const mcvec<ExNode> nodes = {ExNode{}, change};
    vals = evb(nodes, 1, mcvec<mcvec<u64>>{std::move(vals)});
  }
  mcvec<u64> out(keys.size());
  for (u64 i = 0; i < keys.size(); ++i) {
    const i64 t = wrap_mul(leaf.e, keys.data()[i]);
    // j counts the table keys not above t, which puts the wanted row at j - 1.
    const u64 j = static_cast<u64>(std::upper_bound(table_keys.begin(), table_keys.end(), t) - table_keys.begin());
    const u64 v = j == 0 ? mcf::kNaN : vals.data()[j - 1];
    out.data()[i] = (v & mcf::kExponent) == mcf::kExponent ? mcf::kNaN : v;
  }
  return out;
}

// Predicts the bit pattern of key / 10^digits. With two digits, key 150 gives the pattern of 1.5.
// A byte1 of 32 asks for the binary32 pattern, any other value for binary64.
void conveq_pred(const TStage& stage, const mcvec<i64>& keys, mcvec<i64>& out) {
  u64 scale = mcf::kOne;
  // Past 10^308 the scale is infinite and stays so.
  for (int i = 0; i < stage.digits && !mcf::is_inf(scale); ++i) scale = mcf::mul(scale, kTen);
  out.resize(keys.size());
  for (u64 i = 0; i < keys.size(); ++i) {
    const u64 p = mcf::div(mcf::from_i64(keys.data()[i]), scale);
    out.data()[i] = stage.byte1 == 32 ? sign_extend32(mcf::to_f32(p)) : static_cast<i64>(p);
  }
}

// Scales x by 10^digits and rounds to an integer: 1.25 with one digit becomes 12.5, giving 13 with
// half_up and 12 without. On a false return out is 0. Digits of zero or less leave x unscaled.
bool quant1b(u64 x, i64 digits, bool half_up, i64& out) {
  out = 0;
  if ((x & mcf::kExponent) == mcf::kExponent) return false;
  const u64 scale = digits <= 0 ? mcf::kOne : mcf::from_i64(pow10(digits));
  u64 y = mcf::mul(x, scale);
  // With the sign bit cleared, patterns order like magnitudes, so this also stops a product that
  // overflowed to infinity.
  if ((y & ~mcf::kSign) > kQuantLimit) return false;
  // Adding one half and then rounding down sends ties upwards, also for negatives: -2.5 becomes
  // -2.
  if (half_up) y = mcf::add(y, mcf::kHalf);
  out = to_integer(y, half_up);
  return true;
}

// Rounds t x p / q to an integer h and returns the bit pattern of h / f, where f is itself a
// binary64 pattern. A zero q fails in floor_div.
i64 gen_bits_b(i64 t, i64 q, int width, bool ties_even, i64 p, u64 f) {
  const i64 g = wrap_add(q, wrap_mul(wrap_mul(2, t), p));
  const i64 twice = wrap_mul(2, q);
  i64 h = floor_div(g, twice);
  // A zero remainder means an exact tie, which the floor has rounded up. For t = 5, p = 1, q = 2,
  // g is 12 and twice is 4, so h is 3; being odd, it drops to 2, the even neighbour of 2.5.
  if (ties_even && floor_mod(g, twice) == 0 && (h & 1) != 0) h = wrap_sub(h, 1);
  const u64 pred = mcf::div(mcf::from_i64(h), f);
  return width == 32 ? sign_extend32(mcf::to_f32(pred)) : static_cast<i64>(pred);
}

// Sorts the table's rows by key and cuts them into runs that share a bucket. Keys 5, 61, 65, 130
// with step 60 and origin 0 give buckets 0, 60, 120, starts 0, 1, 3 and ends 1, 3, 4. A zero step
// fails once there is a row.
Groups roll_groups(int table, i64 step, i64 origin) {
  const STable& t = table_of(table);
  if (t.keycol < 0) mcvec_out_of_range();
  const mcvec<i64>& keys = t.cols[static_cast<u64>(t.keycol)].keys;
  Groups g;
  g.order.resize(keys.size());
  std::iota(g.order.begin(), g.order.end(), 0);
  // Stable, because the order of equal keys decides which rows roll_agg takes as first and last of
  // a group.
  std::stable_sort(g.order.begin(), g.order.end(),
                   [&](i64 a, i64 b) { return keys.data()[a] < keys.data()[b]; });
  for (u64 i = 0; i < g.order.size(); ++i) {
    const i64 v = keys.data()[g.order.data()[i]];
    // Floored division puts keys below the origin in the right bucket too: -1 falls in -60, not in
    // 0.
    const i64 bucket = wrap_add(origin, wrap_mul(floor_div(wrap_sub(v, origin), step), step));
    // Comparing with the last bucket is enough, since sorted keys keep equal buckets together.
    if (i > 0 && bucket == g.bucket_keys.back()) continue;
    if (i > 0) g.ends.push_back(static_cast<i64>(i));
    g.starts.push_back(static_cast<i64>(i));
    g.bucket_keys.push_back(bucket);
  }
  // Closes the last group; an empty table leaves the three lists of groups empty.
  if (!g.order.empty()) g.ends.push_back(static_cast<i64>(g.order.size()));
  return g;
}

// Expects groups made by roll_groups from the same table, whose row numbers index the column here.
// Modes 0 to 4 are first, last, maximum, minimum and sum; any other mode counts rows.
mcvec<i64> roll_agg(int table, const Groups& groups, int column, int mode, int digits) {
  const STable& t = table_of(table);
  if (column < 0) mcvec_out_of_range();
  const SCol& col = t.cols[static_cast<u64>(column)];
  // Brings the column from its own decimal scale to the wanted one: from 2 digits to 4 the factor
  // is 100, so 150 becomes 15000.
  const i64 scale = pow10(static_cast<i64>(digits) - col.scale);
  mcvec<i64> buf(groups.order.size());
  for (u64 i = 0; i < buf.size(); ++i) buf.data()[i] = wrap_mul(scale, col.ints[static_cast<u64>(groups.order[i])]);
  mcvec<i64> out;
  for (u64 g = 0; g < groups.starts.size(); ++g) {
    const i64 start = groups.starts[g];
    const i64 end = groups.ends[g];
    // Only the sum and the count have a value for an empty group.
    if (start < 0 || end < start || static_cast<u64>(end) > buf.size()) mcvec_out_of_range();
    if (start == end && mode >= 0 && mode <= 3) mcvec_out_of_range();
    const auto first = buf.begin() + start;
    const auto last = buf.begin() + end;
    switch (mode) {
      case 0: out.push_back(buf[static_cast<u64>(start)]); break;
      case 1: out.push_back(buf[static_cast<u64>(end - 1)]); break;
      case 2: out.push_back(*std::max_element(first, last)); break;
      case 3: out.push_back(*std::min_element(first, last)); break;
      case 4: out.push_back(std::accumulate(first, last, i64{0}, wrap_add)); break;
      // The count is scaled like the other results: three rows at two digits give 300.
      default: out.push_back(wrap_mul(end - start, pow10(digits))); break;
    }
  }
  return out;
}

}  // namespace mc::tv
