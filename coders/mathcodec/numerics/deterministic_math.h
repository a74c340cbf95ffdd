// Elementary functions of the encoder's estimates, computed from a fixed
// sequence of binary64 operations (no library call, no fused multiply-add),
// so that every machine gets bit-identical results and so the same payload.
#pragma once

namespace mc::dmath {

// cos and sin of x by their Taylor series (through degree 34 and 35) after
// reducing x by whole turns; NaN, infinities and |x| of 9e15 turns or more
// give cos 1 and sin +0.
double cos(double x);
double sin(double x);

// Base-2 logarithm: NaN or a negative x gives the NaN 0x7FF8000000000000,
// +-0 gives -infinity, +infinity gives +infinity; powers of two are exact.
double log2(double x);

// ln 2, the nearest binary64: a natural logarithm is log2(x) * kLn2.
inline constexpr double kLn2 = 0.6931471805599453;

// The angle of (x, y) in radians by an arctangent series after reducing the
// ratio below tan(pi/8). Its own special values: a NaN argument gives the NaN
// 0x7FF8000000000000, x = +-0 gives +-pi/2 or +0 by the sign of y (+0 for
// y = +-0), and atan2(-1, +infinity) is +0.
double atan2(double y, double x);

}  // namespace mc::dmath
