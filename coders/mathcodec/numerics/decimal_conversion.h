// Exact conversions between decimal text and binary32/binary64 bit patterns,
// with integer arithmetic only: shortest round-trip printing, a %g-like
// general format, and correctly rounded parsing. Encoder and decoder of the
// text-like regions accept a number only when its text prints back byte for
// byte, so these must give the same answer on every machine; no C library
// conversion is used. Ordinary values stay in 64- and 128-bit arithmetic
// (powers of five up to 5^27); larger scales use the small big integer `Big`.
#pragma once

#include "coders/mathcodec/numerics/soft_float.h"

namespace mc::mcf {

inline constexpr u64 kP10[20] = {1,
                                 10,
                                 100,
                                 1000,
                                 10000,
                                 100000,
                                 1000000,
                                 10000000,
                                 100000000,
                                 1000000000,
                                 10000000000,
                                 100000000000,
                                 1000000000000,
                                 10000000000000,
                                 100000000000000,
                                 1000000000000000,
                                 10000000000000000,
                                 100000000000000000,
                                 1000000000000000000,
                                 10000000000000000000u};

// 5^0 .. 5^27, the largest power of five below 2^64.
inline constexpr u64 kP5[28] = {1,
                                5,
                                25,
                                125,
                                625,
                                3125,
                                15625,
                                78125,
                                390625,
                                1953125,
                                9765625,
                                48828125,
                                244140625,
                                1220703125,
                                6103515625,
                                30517578125,
                                152587890625,
                                762939453125,
                                3814697265625,
                                19073486328125,
                                95367431640625,
                                476837158203125,
                                2384185791015625,
                                11920928955078125,
                                59604644775390625,
                                298023223876953125,
                                1490116119384765625,
                                7450580596923828125};

// An unsigned integer of up to 192 32-bit limbs, least significant first; a
// result that needs more is cut at 192 limbs. The conversions stay below
// 3000 bits.
struct Big {
  static constexpr int kLimbs = 192;
  u32 limb[kLimbs];
  i32 count = 0;  // limbs in use; the top one is non-zero

  void set(u64 v);
  void mul_small(u32 factor);
  void add_small(u32 term);
  void mul_pow5(int n);
  void shl(int bits);
  void shr(int bits);
  // The 64 bits from bit i on (i < 0: the value shifted left by -i).
  u64 bits64(int i) const;
  // Whether a bit below bit i is set.
  bool any_below(int i) const;
  int bitlen() const;
  bool is_zero() const { return count == 0; }
  // -1, 0 or 1 as this is below, equal to or above `other`.
  int compare(const Big& other) const;
  // this -= other x q; the result must not be negative.
  void sub_mul(const Big& other, u64 q);
};

// num / den when the quotient fits in 64 bits; the remainder stays in num.
u64 divmod_small(Big& num, const Big& den);

// floor(m x 2^b / 10^c), which must fit in 64 bits, and the class of what
// is cut off: 0 nothing, 1 below one half, 2 exactly one half, 3 above.
u64 scale_floor(u64 m, i32 b, i32 c, i32* cls);

// pack32 of a 128-bit mantissa.
u32 pack128_32(u32 sign, i32 e, u128 m, bool sticky);

// The fewest decimal digits (no trailing zero) and their exponent that lie
// in the rounding interval of m x 2^e, nearest to it, ties to even.
// `lower_closer`: the next lower value is half as far as the next higher.
void shortest(u64 m, i32 e, bool lower_closer, u64& digits, i32& exponent10);

// Shortest round-trip text ("-", "inf", "nan", "0", fixed or scientific,
// whichever is shorter, fixed on a tie); at most 24 characters, no
// terminating zero. Return the end of the text.
char* to_chars32(char* out, u32 value);
char* to_chars64(char* out, u64 value);
// %g-like text with `precision` significant digits, clamped to 1..17.
char* to_chars64_general(char* out, u64 value, int precision);

struct FcResult {
  const char* ptr;  // first character not consumed
  u8 ec;            // 0 success, 22 no number, 34 out of range
};

// Parses [-](digits[.digits]|.digits)[(e|E)[+|-]digits], "inf", "infinity"
// or "nan[(chars)]" in any case into the nearest binary64 (binary32 for
// `kF32`, in the low 32 bits), ties to even. A result that rounds to zero or
// infinity leaves `out` unchanged with code 34.
template <bool kF32>
FcResult from_chars_impl(const char* first, const char* last, u64& out);

extern template FcResult from_chars_impl<false>(const char*, const char*, u64&);
extern template FcResult from_chars_impl<true>(const char*, const char*, u64&);

}  // namespace mc::mcf
