// `mcf`: IEEE 754 binary64 arithmetic (and the binary32 conversions) on bit
// patterns, with integer operations only. Encoder and decoder predict and
// rebuild every coded float value with it, so both get the same bits on every
// machine and with every compiler. Rounding is to nearest, ties to even, with
// gradual underflow; results, NaNs included, are those of x86-64 scalar SSE
// arithmetic in its default mode. There is no subtraction: a - b is
// add(a, b with its sign bit inverted), except that a NaN a comes back
// quieted with its own sign.
#pragma once

#include <bit>

#include "coders/mathcodec/numerics/basics.h"

namespace mc::mcf {

using u128 = unsigned __int128;

// The value callers write for missing or non-finite results.
inline constexpr u64 kNaN = 0x7FF8000000000000;
// What invalid operations produce (sign set, quiet, no payload).
inline constexpr u64 kDefaultNaN = 0xFFF8000000000000;

inline constexpr u64 kSign = u64{1} << 63;
inline constexpr u64 kQuiet = u64{1} << 51;
inline constexpr u64 kExponent = 0x7FF0000000000000;
inline constexpr u64 kFraction = 0x000FFFFFFFFFFFFF;
inline constexpr u64 kHidden = u64{1} << 52;
// 1 and 1/2.
inline constexpr u64 kOne = 0x3FF0000000000000;
inline constexpr u64 kHalf = 0x3FE0000000000000;

inline bool is_nan(u64 a) { return (a & ~kSign) > kExponent; }
inline bool is_inf(u64 a) { return (a & ~kSign) == kExponent; }
inline bool is_zero(u64 a) { return (a & ~kSign) == 0; }

namespace detail {

// Rounds a normalised mantissa (bit 63 set) at bit `drop` (its `drop` low
// bits go), to nearest with ties to even; the result may carry into bit
// 64 - drop.
inline u64 round_bits(u64 m, int drop) {
  const u64 kept = m >> drop;
  const u64 rest = m & ((u64{1} << drop) - 1);
  const u64 half = u64{1} << (drop - 1);
  return kept + (rest > half || (rest == half && (kept & 1) != 0) ? 1 : 0);
}

// Shifts right by s (1..63), folding every bit shifted out into bit 0.
inline u64 shift_sticky(u64 m, int s) {
  return m >> s | ((m & ((u64{1} << s) - 1)) != 0 ? 1 : 0);
}

// The common rounding of pack64 and pack32: `bias` turns the normalised
// exponent into the biased one, `max_biased` is the largest finite biased
// exponent, `drop` the mantissa bits below the significand, `shift` the
// position of the exponent field and `inf` the infinity pattern.
inline u64 pack(u64 sign, i32 e, u64 m, bool sticky, int bias, int max_biased, int drop,
                int shift, u64 inf) {
  const int lead = std::countl_zero(m);
  m <<= lead;
  const i64 biased = static_cast<i64>(e) - lead + bias;
  if (biased > max_biased) return sign | inf;
  m |= sticky ? 1 : 0;
  if (biased >= 1) {
    // A carry out of the significand lands in the exponent field.
    return sign | ((static_cast<u64>(biased - 1) << shift) + round_bits(m, drop));
  }
  const i64 s = 1 - biased;
  if (s > 63) return sign;
  return sign | round_bits(shift_sticky(m, static_cast<int>(s)), drop);
}

}  // namespace detail

// The binary64 nearest to (m + a non-zero fraction below its lowest bit when
// `sticky`) x 2^e; m is never 0. `sign` is 0 or bit 63.
inline u64 pack64(u64 sign, i32 e, u64 m, bool sticky) {
  return detail::pack(sign, e, m, sticky, 1086, 2046, 11, 52, kExponent);
}

// The binary32 of the same; `sign` is 0 or bit 31.
inline u32 pack32(u32 sign, i32 e, u64 m, bool sticky) {
  return static_cast<u32>(detail::pack(sign, e, m, sticky, 190, 254, 40, 23, 0x7F800000));
}

// pack64 of a 128-bit mantissa: the bits below its top 64 join the sticky
// flag.
inline u64 pack128(u64 sign, i32 e, u128 m, bool sticky) {
  const u64 high = static_cast<u64>(m >> 64);
  if (high == 0) return pack64(sign, e, static_cast<u64>(m), sticky);
  const int h = bitlen(high);
  sticky = sticky || (m & ((u128{1} << h) - 1)) != 0;
  return pack64(sign, e + h, static_cast<u64>(m >> h), sticky);
}

namespace detail {

// Significand (hidden bit set for normal numbers) and exponent of a finite
// non-zero pattern: the value is significand x 2^exponent.
struct Unpacked {
  u64 sig;
  i32 exp;
};

inline Unpacked unpack(u64 a) {
  const int biased = static_cast<int>(a >> 52 & 0x7FF);
  if (biased == 0) return {a & kFraction, -1074};
  return {(a & kFraction) | kHidden, biased - 1075};
}

// The same with the significand's top bit moved to bit 52.
inline Unpacked unpack_normal(u64 a) {
  Unpacked u = unpack(a);
  const int shift = std::countl_zero(u.sig) - 11;
  u.sig <<= shift;
  u.exp -= shift;
  return u;
}

// The NaN an operation with a NaN operand returns: the first NaN, quieted.
inline u64 nan_of(u64 a, u64 b) { return (is_nan(a) ? a : b) | kQuiet; }

}  // namespace detail

inline u64 add(u64 a, u64 b) {
  if (is_nan(a) || is_nan(b)) return detail::nan_of(a, b);
  if (is_inf(a)) return is_inf(b) && a != b ? kDefaultNaN : a;
  if (is_inf(b)) return b;
  if (is_zero(a)) return is_zero(b) ? a & b : b;
  if (is_zero(b)) return a;
  const bool a_larger = (a & ~kSign) >= (b & ~kSign);
  const u64 l = a_larger ? a : b;
  const u64 s = a_larger ? b : a;
  const detail::Unpacked ul = detail::unpack(l);
  const detail::Unpacked us = detail::unpack(s);
  const u64 big = ul.sig << 10;
  const int d = ul.exp - us.exp;
  const u64 small = d == 0 ? us.sig << 10 : d > 63 ? 1 : detail::shift_sticky(us.sig << 10, d);
  const u64 sign = l & kSign;
  if ((a ^ b) >> 63 == 0) return pack64(sign, ul.exp - 10, big + small, false);
  const u64 difference = big - small;
  return difference == 0 ? 0 : pack64(sign, ul.exp - 10, difference, false);
}

inline u64 mul(u64 a, u64 b) {
  if (is_nan(a) || is_nan(b)) return detail::nan_of(a, b);
  const u64 sign = (a ^ b) & kSign;
  if (is_inf(a) || is_inf(b)) return is_zero(a) || is_zero(b) ? kDefaultNaN : sign | kExponent;
  if (is_zero(a) || is_zero(b)) return sign;
  const detail::Unpacked ua = detail::unpack(a);
  const detail::Unpacked ub = detail::unpack(b);
  return pack128(sign, ua.exp + ub.exp, static_cast<u128>(ua.sig) * ub.sig, false);
}

inline u64 div(u64 a, u64 b) {
  if (is_nan(a) || is_nan(b)) return detail::nan_of(a, b);
  const u64 sign = (a ^ b) & kSign;
  if (is_inf(a)) return is_inf(b) ? kDefaultNaN : sign | kExponent;
  if (is_inf(b)) return sign;
  if (is_zero(b)) return is_zero(a) ? kDefaultNaN : sign | kExponent;
  if (is_zero(a)) return sign;
  const detail::Unpacked ua = detail::unpack_normal(a);
  const detail::Unpacked ub = detail::unpack_normal(b);
  u128 q = (static_cast<u128>(ua.sig) << 64) / ub.sig;
  bool inexact = static_cast<u64>(q) * ub.sig != 0;
  i32 e = ua.exp - ub.exp - 64;
  if (q >> 64 != 0) {
    inexact = inexact || (q & 1) != 0;
    q >>= 1;
    ++e;
  }
  return pack64(sign, e, static_cast<u64>(q), inexact);
}

inline u64 sqrt(u64 a) {
  if (is_nan(a)) return a | kQuiet;
  if (is_zero(a)) return a;
  if (a >> 63 != 0) return kDefaultNaN;
  if (is_inf(a)) return a;
  detail::Unpacked u = detail::unpack_normal(a);
  if ((u.exp & 1) != 0) {
    u.sig <<= 1;
    --u.exp;
  }
  const u128 n = static_cast<u128>(u.sig) << 64;
  // An integer Newton iteration on sig x 2^8 gives 16 x sqrt(sig) to within
  // one; a 128-bit Newton step and a final correction make r the exact
  // floor of sqrt(n).
  const u64 v = u.sig << 8;
  u64 x = u64{1} << ((65 - std::countl_zero(v)) / 2);
  for (;;) {
    const u64 y = (x + v / x) / 2;
    if (y >= x) break;
    x = y;
  }
  const u128 g = static_cast<u128>(x + 1) << 28;
  u128 r = (n / g + g) / 2;
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return pack64(0, (u.exp - 64) / 2, static_cast<u64>(r), r * r != n);
}

inline u32 to_f32(u64 a) {
  const u32 sign = static_cast<u32>(a >> 32) & 0x80000000;
  if (is_nan(a)) return sign | 0x7FC00000 | (static_cast<u32>(a >> 29) & 0x7FFFFF);
  if (is_inf(a)) return sign | 0x7F800000;
  // Zeros and binary64 subnormals lie far below half the least binary32.
  if ((a & kExponent) == 0) return sign;
  const detail::Unpacked u = detail::unpack(a);
  return pack32(sign, u.exp, u.sig, false);
}

inline u64 from_f32(u32 f) {
  const u64 sign = static_cast<u64>(f & 0x80000000) << 32;
  const u32 biased = f >> 23 & 0xFF;
  const u64 fraction = f & 0x7FFFFF;
  if (biased == 0xFF) return sign | (fraction != 0 ? kNaN : kExponent) | fraction << 29;
  if (biased != 0) return sign | static_cast<u64>(biased + 896) << 52 | fraction << 29;
  if (fraction == 0) return sign;
  // A subnormal becomes a normal binary64: its leading one moves to the
  // hidden position.
  const int lead = std::countl_zero(fraction);
  return sign | static_cast<u64>(937 - lead) << 52 | ((fraction << (lead - 11)) & kFraction);
}

// v rounded to nearest binary64 (exact below 2^53); 0 gives +0.
inline u64 from_i64(i64 v) {
  if (v == 0) return 0;
  const u64 magnitude = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
  return pack64(v < 0 ? kSign : 0, 0, magnitude, false);
}

}  // namespace mc::mcf
