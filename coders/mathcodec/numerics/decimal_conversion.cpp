// Exact conversions between decimal text and binary32/binary64 bit patterns.
#include "coders/mathcodec/numerics/decimal_conversion.h"

#include <algorithm>

namespace mc::mcf {

namespace {

// Also the widest step that mul_small can take at once, since its factor is 32 bits wide.
constexpr u32 kP5_13 = 1220703125;  // the largest power of five below 2^32
// A midpoint between two neighbouring binary64 values has fewer significant digits than this, so
// the digits cut off beyond it matter only as zero or not zero.
constexpr int kMaxDigits = 800;     // significant digits a parse keeps

// The class of a cut-off part `rest` against `half` (one half of the unit).
i32 class_of(u128 rest, u128 half) {
  // The four classes are 0 for exact, 1 below half, 2 a tie and 3 above half. Callers round from
  // them without seeing the rest itself.
  if (rest == 0) return 0;
  return rest < half ? 1 : rest == half ? 2 : 3;
}

// floor(log10 2^x), from x x log10(2) ~ x x 78913 / 2^18; exact for the
// exponents of binary64.
i32 floor_log10_pow2(i32 x) {
  // A right shift of the positive product truncates, so negative x is mirrored: x = -10 gives
  // 789130 >> 18 = 3, then -1 - 3 = -4, and 2^-10 = 0.00097 does lie above 10^-4. The mirror holds
  // because no power of two except 2^0 is a power of ten.
  return x >= 0 ? (x * 78913) >> 18 : -1 - ((-x * 78913) >> 18);
}

}  // namespace

// Sets the invariant the other methods rely on: the limb at count - 1 is not zero, and the number
// zero has count 0.
void Big::set(u64 v) {
  limb[0] = static_cast<u32>(v);
  limb[1] = static_cast<u32>(v >> 32);
  count = v == 0 ? 0 : v >> 32 == 0 ? 1 : 2;
}

void Big::mul_small(u32 factor) {
  u64 carry = 0;
  for (int i = 0; i < count; ++i) {
    // The product of two 32-bit numbers plus a 32-bit carry still fits in 64 bits.
    const u64 p = static_cast<u64>(limb[i]) * factor + carry;
    limb[i] = static_cast<u32>(p);
    carry = p >> 32;
  }
  if (carry != 0 && count < kLimbs) limb[count++] = static_cast<u32>(carry);
  while (count > 0 && limb[count - 1] == 0) --count;
}

// On a zero number the loop does not run and a non-zero term becomes the first limb; round_big
// starts its digit sum this way.
void Big::add_small(u32 term) {
  u64 carry = term;
  for (int i = 0; i < count && carry != 0; ++i) {
    const u64 s = static_cast<u64>(limb[i]) + carry;
    limb[i] = static_cast<u32>(s);
    carry = s >> 32;
  }
  if (carry != 0 && count < kLimbs) limb[count++] = static_cast<u32>(carry);
}

// Splits the power into 32-bit factors: n = 30 multiplies by 5^13 twice and then by 5^4 = 625. An
// n of zero or less changes nothing.
void Big::mul_pow5(int n) {
  for (; n >= 13; n -= 13) mul_small(kP5_13);
  if (n > 0) mul_small(static_cast<u32>(kP5[n]));
}

void Big::shl(int bits) {
  if (count == 0 || bits <= 0) return;
  const int words = bits / 32;
  const int r = bits % 32;
  const int top = std::min(kLimbs, count + words + 1);
  // Works in place from the top down, because limb i is built from limbs at or below it that must
  // still hold their old values.
  for (int i = top - 1; i >= 0; --i) {
    const int j = i - words;
    u32 v = 0;
    if (j >= 0 && j < count) v = limb[j] << r;
    // With r = 0 there is nothing to take from the lower limb, and a 32-bit shift by 32 would be
    // undefined.
    if (r != 0 && j - 1 >= 0 && j - 1 < count) v |= limb[j - 1] >> (32 - r);
    limb[i] = v;
  }
  count = top;
  while (count > 0 && limb[count - 1] == 0) --count;
}

// Discards the low bits for good, so a caller that needs to know whether they were zero must ask
// any_below first.
void Big::shr(int bits) {
  if (bits <= 0) return;
  const int words = bits / 32;
  const int r = bits % 32;
  if (words >= count) {
    count = 0;
    return;
  }
  const int top = count - words;
  // Runs upwards, the opposite of shl, since limb i now reads limbs at or above it.
  for (int i = 0; i < top; ++i) {
    const int j = i + words;
    u32 v = limb[j] >> r;
    if (r != 0 && j + 1 < count) v |= limb[j + 1] << (32 - r);
    limb[i] = v;
  }
  count = top;
  while (count > 0 && limb[count - 1] == 0) --count;
}

// The 64 bits of the number from bit i up, with zeros past the top. A negative i shifts the low
// bits left instead, so -3 gives bits64(0) << 3.
u64 Big::bits64(int i) const {
  if (i < 0) return -i >= 64 ? 0 : bits64(0) << -i;
  const int word = i / 32;
  const int r = i % 32;
  u64 v = 0;
  // An unaligned window touches three limbs: i = 40 takes 24 bits of limb 1, all of limb 2 and the
  // low 8 bits of limb 3.
  for (int k = 0; k < 3; ++k) {
    const int j = word + k;
    if (j >= count) break;
    const int at = 32 * k - r;  // where the limb's bit 0 lands
    const u64 l = limb[j];
    v |= at >= 0 ? (at < 64 ? l << at : 0) : l >> -at;
  }
  return v;
}

// True when one of the bits 0 to i - 1 is set: first the whole limbs below bit i, then the low
// part of the limb that holds it.
bool Big::any_below(int i) const {
  if (i <= 0) return false;
  const int word = i / 32;
  for (int j = 0; j < std::min(word, count); ++j) {
    if (limb[j] != 0) return true;
  }
  const int r = i % 32;
  return word < count && r != 0 && (limb[word] & ((u32{1} << r) - 1)) != 0;
}

int Big::bitlen() const { return count == 0 ? 0 : 32 * (count - 1) + mc::bitlen(limb[count - 1]); }

int Big::compare(const Big& other) const {
  // Comparing counts first is valid only because the top limb of a number is not zero.
  if (count != other.count) return count < other.count ? -1 : 1;
  for (int i = count - 1; i >= 0; --i) {
    if (limb[i] != other.limb[i]) return limb[i] < other.limb[i] ? -1 : 1;
  }
  return 0;
}

// Subtracts other x q in place. The product must not exceed this number, since a borrow out of the
// top limb has nowhere to go.
void Big::sub_mul(const Big& other, u64 q) {
  u128 carry = 0;
  u64 borrow = 0;
  for (int i = 0; i < count; ++i) {
    const u128 p = static_cast<u128>(i < other.count ? other.limb[i] : 0) * q + carry;
    carry = p >> 32;
    // Kept in 64 bits because a full 32-bit limb plus the borrow can reach 2^32.
    const u64 take = static_cast<u64>(static_cast<u32>(p)) + borrow;
    borrow = limb[i] < take ? 1 : 0;
    limb[i] = static_cast<u32>(limb[i] - take);
  }
  while (count > 0 && limb[count - 1] == 0) --count;
}

// Returns num / den and leaves the remainder in num. The divisor must not be zero and the quotient
// must fit in 64 bits, which also bounds num to 128 bits when den fits in 64.
u64 divmod_small(Big& num, const Big& den) {
  if (num.compare(den) < 0) return 0;
  const int t = den.bitlen();
  if (t <= 64) {
    // Both fit in 128 bits: one exact division.
    const u64 d = den.bits64(0);
    const u128 n = static_cast<u128>(num.bits64(64)) << 64 | num.bits64(0);
    const u128 r = n % d;
    num.set(static_cast<u64>(r));
    return static_cast<u64>(n / d);
  }
  // The top 64 bits of den plus one never let the estimate pass the true
  // quotient; a few subtractions finish it.
  const int shift = t - 64;
  const u128 top = static_cast<u128>(num.bits64(shift + 64)) << 64 | num.bits64(shift);
  u64 q = static_cast<u64>(top / (static_cast<u128>(den.bits64(shift)) + 1));
  num.sub_mul(den, q);
  // Ends with num below den, which makes q the exact quotient and num the exact remainder.
  while (num.compare(den) >= 0) {
    num.sub_mul(den, 1);
    ++q;
  }
  return q;
}

namespace {

// The exact path for arguments whose products do not fit in 128 bits. It uses 10^c = 5^c x 2^c, so
// the value is m x 2^(b - c) divided by 5^c, and the powers of two become plain shifts.
u64 scale_floor_big(u64 m, i32 b, i32 c, i32* cls) {
  Big num;
  num.set(m);
  if (c <= 0) {
    num.mul_pow5(-c);
    const i32 shift = b - c;
    if (shift >= 0) {
      num.shl(shift);
      *cls = 0;
      return num.bits64(0);
    }
    const int s = -shift;
    // The highest cut-off bit says whether the rest reaches one half; the bits under it separate a
    // tie from more than half, and zero from less than half.
    const bool half = (num.bits64(s - 1) & 1) != 0;
    const bool below = num.any_below(s - 1);
    *cls = half ? (below ? 3 : 2) : (below ? 1 : 0);
    return num.bits64(s);
  }
  Big den;
  den.set(1);
  den.mul_pow5(c);
  // The power of two goes to whichever side keeps it a left shift, so no bits are lost before the
  // division.
  if (b - c >= 0) {
    num.shl(b - c);
  } else {
    den.shl(c - b);
  }
  const u64 q = divmod_small(num, den);
  if (num.is_zero()) {
    *cls = 0;
  } else {
    // Comparing twice the remainder with the divisor places the rest against one half without a
    // fraction.
    num.shl(1);
    const int order = num.compare(den);
    *cls = order < 0 ? 1 : order == 0 ? 2 : 3;
  }
  return q;
}

}  // namespace

// Gives the low 64 bits of floor(m x 2^b / 10^c) and the class of the rest. For m = 5, b = -1, c =
// 0 the value is 2.5: the result is 2 and the class 2, a tie.
u64 scale_floor(u64 m, i32 b, i32 c, i32* cls) {
  const i32 shift = b - c;
  // 5^27 is below 2^63, so the product with a 64-bit m stays below 2^127.
  if (c >= -27 && c <= 0) {
    const u128 p = static_cast<u128>(m) * kP5[-c];
    if (shift >= 0) {
      *cls = 0;
      return shift >= 128 ? 0 : static_cast<u64>(p << shift);
    }
    const int s = -shift;
    // The product is below 2^127, hence less than half of 2^s: a non-zero value is class 1.
    if (s >= 128) {
      *cls = p == 0 ? 0 : 1;
      return 0;
    }
    *cls = class_of(p & ((u128{1} << s) - 1), u128{1} << (s - 1));
    return static_cast<u64>(p >> s);
  }
  // These shift limits keep both the numerator and the divisor below 2^127. For m = 1, b = 0, c =
  // 1 the division is 1 / 10, giving 0 with class 1.
  if (c >= 1 && c <= 27 && shift >= -64 && shift <= 63) {
    const u128 n = shift >= 0 ? static_cast<u128>(m) << shift : m;
    const u128 d = shift >= 0 ? kP5[c] : static_cast<u128>(kP5[c]) << -shift;
    const u128 r = n % d;
    // Twice the remainder against the divisor: r < d < 2^127.
    *cls = r == 0 ? 0 : 2 * r < d ? 1 : 2 * r == d ? 2 : 3;
    return static_cast<u64>(n / d);
  }
  return scale_floor_big(m, b, c, cls);
}

// Narrows m x 2^e to a 64-bit significand for pack32. The h bits shifted out raise the exponent by
// h, and any set bit among them goes into sticky, so that the loss stays known.
u32 pack128_32(u32 sign, i32 e, u128 m, bool sticky) {
  const u64 high = static_cast<u64>(m >> 64);
  if (high == 0) return pack32(sign, e, static_cast<u64>(m), sticky);
  const int h = bitlen(high);
  sticky = sticky || (m & ((u128{1} << h) - 1)) != 0;
  return pack32(sign, e + h, static_cast<u64>(m >> h), sticky);
}

// Finds the shortest decimal inside the rounding interval of m x 2^e. The interval's ends and the
// value are scaled to 18 or 19 digit integers, then the largest power of ten with a multiple
// between the ends is chosen and the multiple nearest the value taken.
void shortest(u64 m, i32 e, bool lower_closer, u64& digits, i32& exponent10) {
  const i32 k = floor_log10_pow2(e + bitlen(m) - 1);
  const i32 s = k - 17;
  i32 cls_lo = 0, cls_hi = 0, cls_mid = 0;
  // Quarter units make the boundaries integers: half a unit either way is 4m - 2 and 4m + 2, and
  // when the neighbour below is only half as far away the lower end is 4m - 1.
  u64 lo = scale_floor(4 * m - (lower_closer ? 1 : 2), e - 2, s, &cls_lo);
  u64 hi = scale_floor(4 * m + 2, e - 2, s, &cls_hi);
  const u64 mid = scale_floor(4 * m, e - 2, s, &cls_mid);
  // An even significand's interval holds its boundaries, an odd one's does
  // not; candidates c satisfy lo < c <= hi.
  if ((m & 1) == 0) {
    // An exact lower end is itself a candidate here, so lo steps down to satisfy the strict lo <
    // c.
    if (cls_lo == 0) --lo;
  } else if (cls_hi == 0) {
    --hi;
  }
  u64 r;
  // The quotients differ exactly when a multiple of ten lies in (lo, hi]. With lo = 1234, hi =
  // 1267 and mid = 1250, tens fit but hundreds do not, so i = 1 and r = 125.
  if (lo / 10 < hi / 10) {
    int i = 1;
    while (i < 19 && lo / kP10[i + 1] < hi / kP10[i + 1]) ++i;
    const u64 p = kP10[i];
    r = mid / p;
    const u64 rest = mid % p;
    const u64 half = p / 2;
    // mid is itself a floor, so a rest equal to half is a true tie only when cls_mid is 0; then
    // the even digit wins.
    if (rest > half || (rest == half && (cls_mid != 0 || (r & 1) != 0))) ++r;
    // Rounding to nearest can step outside an uneven interval; the clamp brings r back to a
    // multiple that still reads back as the value.
    r = std::min(std::max(r, lo / p + 1), hi / p);
    exponent10 = s + i;
  } else {
    r = mid + (cls_mid == 3 || (cls_mid == 2 && (mid & 1) != 0) ? 1 : 0);
    r = std::min(std::max(r, lo + 1), hi);
    exponent10 = s;
  }
  // The clamps above keep r at least 1, without which this loop would not end.
  while (r % 10 == 0) {
    r /= 10;
    ++exponent10;
  }
  digits = r;
}

namespace {

// Writes v in decimal; returns the end.
char* put_digits(char* out, u128 v) {
  // The largest 128-bit number has 39 digits. Digits come out lowest first and are copied back in
  // reverse; the do loop makes zero print as one digit.
  char buffer[40];
  int n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = buffer[--n];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text != 0) *out++ = *text++;
  return out;
}

// "e", the exponent's sign and at least two of its digits.
char* put_exponent(char* out, i32 x) {
  *out++ = 'e';
  *out++ = x < 0 ? '-' : '+';
  const u32 a = static_cast<u32>(x < 0 ? -x : x);
  if (a < 10) *out++ = '0';
  return put_digits(out, a);
}

// The first digit, the others after a point, then the exponent.
char* put_scientific(char* out, const char* digits, int n, i32 x) {
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    out = std::copy(digits + 1, digits + n, out);
  }
  return put_exponent(out, x);
}

// A float's fields in one form for both widths.
struct Fields {
  bool negative;
  bool special;  // infinity or NaN
  bool nan;
  u64 fraction;
  int biased;
};

// Writes the sign and the texts of infinities, NaNs and zeros; returns null
// when the value is finite and non-zero.
char* put_special(char*& out, const Fields& f) {
  // Advances the caller's pointer through the reference, so after a null return the digits follow
  // the sign.
  if (f.negative) *out++ = '-';
  if (f.special) return put_text(out, f.nan ? "nan" : "inf");
  if (f.biased == 0 && f.fraction == 0) return put_text(out, "0");
  return nullptr;
}

// Significand and exponent of a finite non-zero value whose exponent field
// has `mantissa_bits` fraction bits below it and bias `bias`.
void significand(const Fields& f, int mantissa_bits, int bias, u64* m, i32* e) {
  // Subnormal values have no implicit leading bit and share the exponent of biased value 1. For
  // binary64, 1.0 becomes m = 2^52 and e = -52.
  if (f.biased == 0) {
    *m = f.fraction;
    *e = 1 - bias - mantissa_bits;
  } else {
    *m = f.fraction | u64{1} << mantissa_bits;
    *e = f.biased - bias - mantissa_bits;
  }
}

// Writes the shortest digits in fixed or scientific form, whichever text is shorter, with fixed
// winning ties. The output has no terminating zero.
char* shortest_text(char* out, const Fields& f, int mantissa_bits, int bias) {
  if (char* end = put_special(out, f)) return end;
  u64 m;
  i32 e;
  significand(f, mantissa_bits, bias, &m, &e);
  u64 d;
  i32 exponent10;
  // A power of two has its lower neighbour at half the distance, except at biased exponent 1,
  // where the subnormals below have the same spacing.
  shortest(m, e, f.fraction == 0 && f.biased > 1, d, exponent10);
  char digits[24];
  const int n = static_cast<int>(put_digits(digits, d) - digits);
  const i32 point = exponent10 + n;  // v = 0.D x 10^point
  // Outside these limits the exponent needs three digits, which the length computed below does not
  // count.
  if (point < -98 || point > 100) return put_scientific(out, digits, n, point - 1);
  const int scientific = n + (n > 1 ? 1 : 0) + 4;
  if (point >= n) {
    // 100000 has one digit and point 6, longer than the 5 characters of "1e+05", while 10000 stays
    // fixed.
    if (point > scientific) return put_scientific(out, digits, n, point - 1);
    // The exact integer value, whose low digits need not be zeros.
    const u128 whole = e >= 0 ? static_cast<u128>(m) << e : m >> -e;
    // 2^70 has 17 shortest digits and point 22, equal to its scientific length, so it prints as
    // 1180591620717411303424. Values here are below 10^22 and fit in 128 bits.
    return put_digits(out, whole);
  }
  if (point > 0) {
    out = std::copy(digits, digits + point, out);
    *out++ = '.';
    return std::copy(digits + point, digits + n, out);
  }
  // Counts "0.", the -point zeros and the digits: 0.001 takes 5 characters and stays fixed, 0.0001
  // would take 6 and prints as "1e-04".
  if (n + 2 - point > scientific) return put_scientific(out, digits, n, point - 1);
  *out++ = '0';
  *out++ = '.';
  out = std::fill_n(out, -point, '0');
  return std::copy(digits, digits + n, out);
}

Fields fields64(u64 v) {
  const int biased = static_cast<int>(v >> 52 & 0x7FF);
  const u64 fraction = v & kFraction;
  return {v >> 63 != 0, biased == 0x7FF, biased == 0x7FF && fraction != 0, fraction, biased};
}

}  // namespace

char* to_chars32(char* out, u32 value) {
  const int biased = static_cast<int>(value >> 23 & 0xFF);
  const u64 fraction = value & 0x7FFFFF;
  const Fields f{value >> 31 != 0, biased == 0xFF, biased == 0xFF && fraction != 0, fraction,
                 biased};
  return shortest_text(out, f, 23, 127);
}

char* to_chars64(char* out, u64 value) { return shortest_text(out, fields64(value), 52, 1023); }

// Prints like printf's %g, with the precision held to 1 to 17 digits: round to n digits, drop
// trailing zeros, then choose the form from the decimal exponent.
char* to_chars64_general(char* out, u64 value, int precision) {
  const Fields f = fields64(value);
  if (char* end = put_special(out, f)) return end;
  const int n = std::clamp(precision, 1, 17);
  u64 m;
  i32 e;
  significand(f, 52, 1023, &m, &e);
  i32 pos = floor_log10_pow2(e + bitlen(m) - 1);
  i32 cls = 0;
  u64 digits = scale_floor(m, e, pos - (n - 1), &cls);
  // The estimate uses only the top bit of m and can be one too low: 15 is first taken as 8, giving
  // pos 0. Scaling again from m, rather than dividing the digits by ten, keeps cls exact.
  if (digits >= kP10[n]) {
    ++pos;
    digits = scale_floor(m, e, pos - (n - 1), &cls);
  }
  if (cls == 3 || (cls == 2 && (digits & 1) != 0)) ++digits;
  // A carry through all digits adds a place: 9.96 at two digits is 99 with class 3, becomes 100,
  // and continues as 10 with pos 1.
  if (digits == kP10[n]) {
    digits = kP10[n - 1];
    ++pos;
  }
  if (precision > 1) {
    while (digits >= 10 && digits % 10 == 0) digits /= 10;
  }
  char text[24];
  const int k = static_cast<int>(put_digits(text, digits) - text);
  if (pos >= n || pos < -4) return put_scientific(out, text, k, pos);
  if (pos < 0) {
    *out++ = '0';
    *out++ = '.';
    // For 0.00012 pos is -4, so three zeros go between the point and "12".
    out = std::fill_n(out, -pos - 1, '0');
    return std::copy(text, text + k, out);
  }
  if (pos + 1 < k) {
    out = std::copy(text, text + pos + 1, out);
    *out++ = '.';
    return std::copy(text + pos + 1, text + k, out);
  }
  out = std::copy(text, text + k, out);
  // Puts back the zeros of an integer that were stripped above: 100 has the single digit 1 and pos
  // 2.
  return std::fill_n(out, pos + 1 - k, '0');
}

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether [p, last) begins with `word` (lower case) in any case.
bool starts_with(const char* p, const char* last, const char* word) {
  for (; *word != 0; ++word, ++p) {
    if (p == last || lower(*p) != *word) return false;
  }
  return true;
}

// The end of "inf", "infinity" or "nan[(...)]" at p, or null.
const char* special_end(const char* p, const char* last, bool* nan) {
  if (starts_with(p, last, "inf")) {
    *nan = false;
    // A partial "infinity" such as "infinit" ends after "inf", leaving the remaining letters
    // unread.
    return starts_with(p, last, "infinity") ? p + 8 : p + 3;
  }
  if (!starts_with(p, last, "nan")) return nullptr;
  *nan = true;
  const char* q = p + 3;
  if (q == last || *q != '(') return q;
  const char* r = q + 1;
  while (r != last && (is_digit(*r) || (lower(*r) >= 'a' && lower(*r) <= 'z') || *r == '_')) ++r;
  // Without a closing bracket the part from "(" on does not belong to the number.
  return r != last && *r == ')' ? r + 1 : q;
}

// A decimal number's significant digits: D = digits[0..n) x 10^scale.
struct Decimal {
  // The extra place holds the digit 1 that stands for a dropped non-zero tail.
  char digits[kMaxDigits + 1];
  int n = 0;
  i64 scale = 0;
};

// Reads the digits and point of a decimal number at p; returns its end and
// fills `d` (leading zeros dropped, at most 800 digits kept, a digit 1
// appended when a dropped digit was not zero, else trailing zeros dropped).
// Returns null when no digit is there.
const char* read_mantissa(const char* p, const char* last, Decimal& d) {
  bool any = false;
  bool dropped = false;
  bool after_point = false;
  for (; p != last; ++p) {
    const char c = *p;
    if (c == '.' && !after_point) {
      after_point = true;
      continue;
    }
    if (!is_digit(c)) break;
    any = true;
    // Leading zeros still move the scale after the point: "0.0012" gives the digits 12 and scale
    // -4.
    if (d.n == 0 && c == '0') {
      if (after_point) --d.scale;
      continue;
    }
    if (d.n < kMaxDigits) {
      d.digits[d.n++] = c;
      if (after_point) --d.scale;
    } else {
      dropped = dropped || c != '0';
      // A dropped digit before the point still counts as a place, so the kept digits are worth ten
      // times more.
      if (!after_point) ++d.scale;
    }
  }
  if (!any) return nullptr;
  if (dropped) {
    // The appended 1 puts the value strictly above the kept digits and below their next step,
    // which is enough to break a tie correctly.
    d.digits[d.n++] = '1';
    --d.scale;
  } else {
    while (d.n > 0 && d.digits[d.n - 1] == '0') {
      --d.n;
      ++d.scale;
    }
  }
  return p;
}

// An exponent part at p ("e" or "E", a sign, digits) added to `scale`;
// returns p itself when there is none.
const char* read_exponent(const char* p, const char* last, i64& scale) {
  if (p == last || (*p != 'e' && *p != 'E')) return p;
  const char* q = p + 1;
  bool negative = false;
  if (q != last && (*q == '+' || *q == '-')) negative = *q++ == '-';
  // An "e" without digits after it is not an exponent: for "1e+" the number ends after the 1.
  if (q == last || !is_digit(*q)) return p;
  i64 x = 0;
  for (; q != last && is_digit(*q); ++q) {
    // Further digits are consumed but no longer counted, so a long exponent cannot overflow x.
    if (x <= 99999999) x = x * 10 + (*q - '0');
  }
  scale += negative ? -x : x;
  return q;
}

// Rounds d x 10^s within 128-bit arithmetic. It needs d not zero and s from -27 to 27; the factor
// 2^s of the power of ten goes straight into the binary exponent.
template <bool kF32>
u64 round_fast(bool negative, u64 d, i32 s) {
  const u64 sign = negative ? kSign : 0;
  if (s >= 0) {
    const u128 p = static_cast<u128>(d) * kP5[s];
    if constexpr (kF32) return pack128_32(static_cast<u32>(sign >> 32), s, p, false);
    return pack128(sign, s, p, false);
  }
  // Moving d's top bit to bit 127 leaves more than 64 quotient bits. For 0.5, d = 5 and s = -1
  // give the shift 61, q = 2^125 and e = -126, which is 2^-1.
  const int shift = std::countl_zero(d);
  const u128 n = static_cast<u128>(d << shift) << 64;
  const u128 q = n / kP5[-s];
  const bool inexact = n % kP5[-s] != 0;
  const i32 e = s - shift - 64;
  if constexpr (kF32) return pack128_32(static_cast<u32>(sign >> 32), e, q, inexact);
  return pack128(sign, e, q, inexact);
}

template <bool kF32>
u64 round_big(bool negative, const Decimal& d, i32 s) {
  Big x;
  x.set(0);
  // Nine digits at a time, since 10^9 is the largest power of ten that fits a 32-bit factor.
  for (int i = 0; i < d.n; i += 9) {
    const int len = std::min(9, d.n - i);
    u32 group = 0;
    for (int j = 0; j < len; ++j) group = group * 10 + static_cast<u32>(d.digits[i + j] - '0');
    x.mul_small(static_cast<u32>(kP10[len]));
    x.add_small(group);
  }
  u64 top;
  i32 e;
  bool sticky = false;
  if (s >= 0) {
    x.mul_pow5(s);
    // Keeps the top 64 bits and records the rest in sticky, so e grows by the number of bits
    // dropped.
    const int drop = std::max(0, x.bitlen() - 64);
    top = x.bits64(drop);
    sticky = x.any_below(drop);
    e = s + drop;
  } else {
    Big den;
    den.set(1);
    den.mul_pow5(-s);
    // Scale D so that the quotient has 63 or 64 bits.
    const int move = den.bitlen() + 63 - x.bitlen();
    if (move >= 0) {
      x.shl(move);
    } else {
      // Must come before the shift, which destroys these bits.
      sticky = x.any_below(-move);
      x.shr(-move);
    }
    top = divmod_small(x, den);
    sticky = sticky || !x.is_zero();
    e = s - move;
  }
  const u64 sign = negative ? kSign : 0;
  if constexpr (kF32) return pack32(static_cast<u32>(sign >> 32), e, top, sticky);
  return pack64(sign, e, top, sticky);
}

}  // namespace

// Reads a number at `first` and returns where it ends with a code: 0 for success, 22 when no
// number is there, 34 when the value is out of range. `out` is written only on success. A leading
// "-" is accepted, a leading "+" is not.
template <bool kF32>
FcResult from_chars_impl(const char* first, const char* last, u64& out) {
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (negative) ++p;
  constexpr u64 kSignBit = kF32 ? u64{0x80000000} : kSign;
  const u64 sign = negative ? kSignBit : 0;
  bool nan = false;
  if (const char* end = special_end(p, last, &nan)) {
    if constexpr (kF32) {
      out = sign | (nan ? 0x7FC00000 : 0x7F800000);
    } else {
      out = sign | (nan ? kNaN : kExponent);
    }
    return {end, 0};
  }
  Decimal d;
  const char* end = read_mantissa(p, last, d);
  if (end == nullptr) return {first, 22};
  end = read_exponent(end, last, d.scale);
  // Zero is settled before the range check, so "0e999" is a plain zero and "-0" keeps its sign.
  if (d.n == 0) {
    out = sign;
    return {end, 0};
  }
  const i64 point = d.scale + d.n;
  // The value lies in [10^(point - 1), 10^point), so beyond these limits it is certain to round to
  // zero or infinity. The check also bounds the scale before it is narrowed to 32 bits and used as
  // a power.
  if (point < -330 || point > 310) return {end, 34};
  const i32 s = static_cast<i32>(d.scale);
  u64 bits;
  // Nineteen digits always fit in 64 bits, and the exponent limits are those round_fast needs.
  if (s >= -27 && s <= 27 && d.n <= 19) {
    u64 value = 0;
    for (int i = 0; i < d.n; ++i) value = value * 10 + static_cast<u64>(d.digits[i] - '0');
    bits = round_fast<kF32>(negative, value, s);
  } else {
    bits = round_big<kF32>(negative, d, s);
  }
  const u64 magnitude = bits & ~kSignBit;
  // Near the limits only the rounded result shows whether a non-zero input became zero or
  // infinity; binary32 reaches this for many inputs that pass the check on point.
  if (magnitude == 0 || magnitude == (kF32 ? u64{0x7F800000} : kExponent)) return {end, 34};
  out = bits;
  return {end, 0};
}

// The template's body is in a source file, so both widths are instantiated here for callers
// elsewhere to link against.
template FcResult from_chars_impl<false>(const char*, const char*, u64&);
template FcResult from_chars_impl<true>(const char*, const char*, u64&);

}  // namespace mc::mcf
