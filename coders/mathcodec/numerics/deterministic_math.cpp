// Elementary functions from fixed sequences of binary64 operations, for the encoder's estimates.
#include "coders/mathcodec/numerics/deterministic_math.h"

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>

// This file is compiled with -ffp-contract=off: every step below is one
// rounded binary64 operation in the order written.

namespace mc::dmath {

namespace {

// Computes cosine, sine, base-2 logarithm and two-argument arctangent by one scheme: shrink the
// argument with an identity, sum a series of fixed length, then undo the shrinking. The loops
// never stop early on a small term, so the sequence of roundings does not depend on a convergence
// test. Reordering terms or regrouping a product can change the last bit of a result.
constexpr std::uint64_t kExponentMask = 0x7FF0000000000000;
constexpr std::uint64_t kFractionMask = 0x000FFFFFFFFFFFFF;

constexpr double FromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

constexpr double kTurn = FromBits(0x401921FB54442D18);         // 6.283185307179586
constexpr double kPi = FromBits(0x400921FB54442D18);           // 3.141592653589793
constexpr double kHalfPi = FromBits(0x3FF921FB54442D18);       // 1.5707963267948966
constexpr double kQuarterPi = FromBits(0x3FE921FB54442D18);    // 0.7853981633974483
constexpr double kTanEighthPi = FromBits(0x3FDA827999FCEF32);  // 0.41421356237309503

double Truncate(double x) { return static_cast<double>(static_cast<std::int64_t>(x)); }

// x less the nearest whole number of turns (halves rounded away from zero);
// false when that number is out of reach (NaN, infinities, huge x).
bool ReduceTurns(double x, double* r) {
  const double a = x / kTurn;
  // NaN fails both comparisons, so the negated test rejects it too; the bound also keeps the cast
  // in `Truncate` within 64 bits.
  if (!(a > -9e15 && a < 9e15)) return false;
  const double n = a >= 0 ? Truncate(a + 0.5) : -Truncate(0.5 - a);
  *r = x - n * kTurn;
  return true;
}

}  // namespace

double cos(double x) {
  double r = 0;
  const double z = ReduceTurns(x, &r) ? r * r : 0;
  double t = (-z) * 0.5;
  double sum = t + 1.0;
  // Each divisor is the product of the next two factorial factors, 3 x 4 = 12, 5 x 6 = 30, up to
  // 33 x 34 = 1122, so one step turns a term into the next; negating `t` alternates the signs.
  for (const double d : {12.0, 30.0, 56.0, 90.0, 132.0, 182.0, 240.0, 306.0, 380.0, 462.0, 552.0,
                         650.0, 756.0, 870.0, 992.0, 1122.0}) {
    t = ((-t) * z) / d;
    sum = sum + t;
  }
  return sum;
}

double sin(double x) {
  double r = 0;
  if (!ReduceTurns(x, &r)) r = 0;
  const double z = r * r;
  double t = r;
  double sum = r;
  for (const double d : {6.0, 20.0, 42.0, 72.0, 110.0, 156.0, 210.0, 272.0, 342.0, 420.0, 506.0,
                         600.0, 702.0, 812.0, 930.0, 1056.0, 1190.0}) {
    t = ((-t) * z) / d;
    sum = sum + t;
  }
  return sum;
}

double log2(double x) {
  if (x != x || x < 0) return FromBits(0x7FF8000000000000);
  if (x == 0) return -std::numeric_limits<double>::infinity();
  if (x == std::numeric_limits<double>::infinity()) return x;
  int k0 = 0;
  if ((std::bit_cast<std::uint64_t>(x) & kExponentMask) == 0) {
    x = x * 4503599627370496.0;  // 2^52 lifts a subnormal into the normal range
    k0 = -52;
  }
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  int k = static_cast<int>(bits >> 52) - 1023 + k0;
  double m = FromBits((bits & kFractionMask) | (std::uint64_t{1023} << 52));
  // For x = 3, m = 1.5 and k = 1 become m = 0.75 and k = 2, which gives s = -1/7.
  if (m > FromBits(0x3FF6A09E667F3BCD)) {  // sqrt(2): keeps |s| below 0.172
    m = m * 0.5;
    k = k + 1;
  }
  const double s = (m - 1) / (m + 1);
  const double s2 = s * s;
  double sum = s + 0.0;
  double p = s * s2;
  // Adds s^3/3 to s^27/27 to s, which gives half of ln m; the return line doubles it and converts
  // it to base 2.
  for (int d = 3; d <= 27; d += 2) {
    sum = p / d + sum;
    if (d != 27) p = s2 * p;
  }
  return ((sum + sum) * FromBits(0x3FF71547652B82FE)) + k;
}

double atan2(double y, double x) {
  if (x != x || y != y) return FromBits(0x7FF8000000000000);
  if (x == 0) return y > 0 ? kHalfPi : y < 0 ? -kHalfPi : 0.0;
  const double c = y / x;
  double sum = c;
  if (c == c) {
    double v = c < 0 ? -c : c;
    const bool swapped = v > 1;
    if (swapped) v = 1 / v;
    double g = 0;
    if (v > kTanEighthPi) {
      // Uses atan(v) = pi/4 + atan((v - 1) / (v + 1)); v is at most 1 here, so the new v is zero
      // or negative.
      v = (v - 1) / (v + 1);
      g = kQuarterPi;
    }
    const double f = v * v;
    double e = v;
    sum = 0;
    for (int i = 1; i <= 49; i += 2) {
      sum = sum + e / i;
      e = f * (-e);
    }
    // The reductions are undone in reverse order. For y = 1, x = -1: v = 0 and g = pi/4, the sign
    // makes it -pi/4, and adding pi below gives 3 pi/4.
    sum = sum + g;
    if (swapped) sum = kHalfPi - sum;
    if (c < 0) sum = -sum;
  }
  if (x > 0) return sum;
  return y < 0 ? sum - kPi : sum + kPi;
}

}  // namespace mc::dmath
