#include "coders/mathcodec/mathcodec_dmath.h"

#include <bit>
#include <cstdint>
#include <limits>

// This file is compiled with -ffp-contract=off: every step below is one
// rounded binary64 operation in the order written.

namespace mc::dmath {

namespace {

constexpr std::uint64_t kExponentMask = 0x7FF0000000000000;
constexpr std::uint64_t kFractionMask = 0x000FFFFFFFFFFFFF;

double FromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

}  // namespace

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
  if (m > FromBits(0x3FF6A09E667F3BCD)) {  // sqrt(2): keeps |s| below 0.172
    m = m * 0.5;
    k = k + 1;
  }
  const double s = (m - 1) / (m + 1);
  const double s2 = s * s;
  double sum = s + 0.0;
  double p = s * s2;
  for (int d = 3; d <= 27; d += 2) {
    sum = p / d + sum;
    if (d != 27) p = s2 * p;
  }
  return ((sum + sum) * FromBits(0x3FF71547652B82FE)) + k;
}

}  // namespace mc::dmath
