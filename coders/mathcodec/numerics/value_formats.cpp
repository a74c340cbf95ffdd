// Value formats of text fields: the parser and the printer of one field.
#include "coders/mathcodec/numerics/value_formats.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mc::tv {

// Turns one text field into a 64-bit integer and back, as directed by a `Fmt`. `parse_val` and
// `render_value` switch on the same type number: integers, fixed-point and scaled decimals, hex,
// float bit patterns, day numbers and seconds all travel as an i64, with `neg` carrying the minus
// sign of a fixed-point zero. Parsing accepts some texts that print back differently, such as "+5"
// without the plus flag, so success alone does not prove a round trip. Printers write no
// terminating zero and return the end of the text. The digit pairs here serve `two` and `w_u`.
const char DIG2[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

namespace {

// The binary64 nearest to 3e38: binary32 floats parse only up to it.
constexpr u64 kF32Limit = 0x47EC363CBF21F28A;

constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Formats from damaged programs never reach the printer's buffer limits:
// widths and decimals are held to what a sound program can declare.
int width_of(const Fmt& f) { return std::clamp(f.width, 0, 64); }
// 10^19 is the largest power of ten that fits in 64 unsigned bits, hence the upper limit.
int decimals_of(const Fmt& f) { return std::clamp(f.decimals, 0, 19); }

// The digits of [p, end) as one number; false when one is not a digit.
bool read_digits(const char* p, const char* end, u64& v) {
  // Appends to whatever `v` already holds, so callers start it at 0. An empty range succeeds, and
  // overflow is not checked: callers bound the digit count first.
  for (; p < end; ++p) {
    if (!is_digit(*p)) return false;
    v = v * 10 + static_cast<u64>(*p - '0');
  }
  return true;
}

// A fixed-width unsigned field of exactly `n` digits.
bool fixed_digits(const char* p, int n, i64& v) {
  u64 u = 0;
  if (!read_digits(p, p + n, u)) return false;
  v = static_cast<i64>(u);
  return true;
}

i64 negate_if(bool minus, u64 magnitude) {
  // Negating as unsigned avoids signed overflow; the cast then gives the two's complement value.
  return static_cast<i64>(minus ? 0 - magnitude : magnitude);
}

bool parse_integer(const char* p, const char* end, i64& value) {
  const bool minus = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  const u64 n = static_cast<u64>(end - p);
  u64 v = 0;
  // Eighteen digits stay below 10^18, so neither `v` nor its negation can leave the i64 range.
  if (n < 1 || n > 18 || !read_digits(p, end, v)) return false;
  value = negate_if(minus, v);
  return true;
}

bool parse_fixed(const Fmt& f, const char* p, const char* end, i64& value, bool& neg) {
  const bool minus = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (p == end) return false;
  const char* point = static_cast<const char*>(std::memchr(p, '.', static_cast<size_t>(end - p)));
  if (point == nullptr) return false;
  const u64 before = static_cast<u64>(point - p);
  const u64 after = static_cast<u64>(end - point - 1);
  // The number of decimals must match the format exactly, while digits before the point may be
  // absent, as in ".50".
  if (after < 1 || after != static_cast<u64>(f.decimals) || before + after > 18) return false;
  u64 v = 0;
  // The second call continues the same `v`, dropping the point: with two decimals "-1.25" gives
  // 125 and so the value -125.
  if (!read_digits(p, point, v) || !read_digits(point + 1, end, v)) return false;
  value = negate_if(minus, v);
  // An integer cannot hold minus zero, so "-0.00" is remembered as value 0 with `neg` set.
  neg = minus && v == 0;
  return true;
}

bool parse_hex(const Fmt& f, const char* p, const char* end, i64& value) {
  const u64 n = static_cast<u64>(end - p);
  // A width of 0 accepts any length up to 16 digits, which fill all 64 bits; the value may
  // therefore come out negative.
  if (n < 1 || n > 16 || (f.width != 0 && n != static_cast<u64>(f.width))) return false;
  // Only one letter case is accepted, since the printer writes only that case and mixed text could
  // not come back unchanged.
  const char letter = f.style == 1 ? 'A' : 'a';
  u64 v = 0;
  for (; p < end; ++p) {
    int d;
    if (is_digit(*p)) {
      d = *p - '0';
    } else if (*p >= letter && *p < letter + 6) {
      d = *p - letter + 10;
    } else {
      return false;
    }
    v = v << 4 | static_cast<u64>(d);
  }
  value = static_cast<i64>(v);
  return true;
}

bool parse_float(const Fmt& f, const char* text, const char* end, i64& value) {
  const char* p = text + (*text == '-' ? 1 : 0);
  const char* digits = p;
  while (p < end && is_digit(*p)) ++p;
  // This scan insists on digits on both sides of the point and nothing after them, because
  // `from_chars_impl` would also take exponents, "inf" and "nan".
  if (p == digits || p == end || *p != '.') return false;
  const char* fraction = ++p;
  while (p < end && is_digit(*p)) ++p;
  if (p == fraction || p != end) return false;
  u64 bits = 0;
  const mcf::FcResult r = mcf::from_chars_impl<false>(text, end, bits);
  if (r.ec != 0 || r.ptr != end) return false;
  if (f.float_bits == 32) {
    // With the sign bit cleared, finite binary64 patterns order like their magnitudes, so an
    // integer comparison is enough.
    if ((bits & ~mcf::kSign) > kF32Limit) return false;
    // The binary32 pattern is sign-extended, so negative floats give negative values;
    // `render_float` keeps only the low 32 bits to get the pattern back.
    value = static_cast<i32>(mcf::to_f32(bits));
  } else {
    value = static_cast<i64>(bits);
  }
  return true;
}

bool parse_scaled(const Fmt& f, const char* p, const char* end, i64& value) {
  const bool minus = *p == '-';
  if (minus) ++p;
  const char* digits = p;
  while (p < end && is_digit(*p)) ++p;
  const u64 before = static_cast<u64>(p - digits);
  if (before < 1 || before > 18) return false;
  u64 ip = 0;
  read_digits(digits, p, ip);
  const int d = decimals_of(f);
  u64 frac = 0;
  u64 k = 0;
  if (p < end) {
    if (*p != '.') return false;
    ++p;
    k = static_cast<u64>(end - p);
    // Checking `k` against the clamped `d` as well keeps the index `d - k` below from going
    // negative.
    if (k < 1 || k > static_cast<u64>(f.decimals) || k > static_cast<u64>(d) ||
        !read_digits(p, end, frac)) {
      return false;
    }
  }
  // A short fraction is scaled up to `d` decimals: "1.5" with d = 3 gives 1 x 1000 + 5 x 100 =
  // 1500.
  value = negate_if(minus, ip * P10T[d] + frac * P10T[d - static_cast<int>(k)]);
  return true;
}

// year-month-day (or month/day/year for style 1 dates) in 10 bytes.
bool parse_date(const char* p, bool us, i64& daynum) {
  // Reads ten bytes without a length check; both callers have verified the length before calling.
  i64 year, month, day;
  if (us) {
    if (p[2] != '/' || p[5] != '/') return false;
    if (!fixed_digits(p, 2, month) || !fixed_digits(p + 3, 2, day) || !fixed_digits(p + 6, 4, year)) {
      return false;
    }
  } else {
    if (p[4] != '-' || p[7] != '-') return false;
    if (!fixed_digits(p, 4, year) || !fixed_digits(p + 5, 2, month) || !fixed_digits(p + 8, 2, day)) {
      return false;
    }
  }
  return valid_date(year, static_cast<i32>(month), static_cast<i32>(day), daynum);
}

bool parse_datetime(const Fmt& f, const char* p, u64 len, i64& value) {
  const bool spaced = f.style == 2 || f.style == 3;
  // Style 2 has no seconds (16 bytes), style 3 has them (19), and the remaining form adds a final
  // "Z" (20). The length is tested before any byte is read.
  const u64 want = f.style == 2 ? 16 : f.style == 3 ? 19 : 20;
  if (len != want) return false;
  i64 day, hh, mm, ss = 0;
  if (!parse_date(p, false, day)) return false;
  if (p[10] != (spaced ? ' ' : 'T') || p[13] != ':') return false;
  if (!fixed_digits(p + 11, 2, hh) || !fixed_digits(p + 14, 2, mm)) return false;
  if (want >= 19) {
    if (p[16] != ':' || !fixed_digits(p + 17, 2, ss)) return false;
  }
  if (want == 20 && p[19] != 'Z') return false;
  // Only the plain "T...Z" form lets out-of-range times through; they print
  // back differently and fail the round trip.
  if (f.style != 0 && (hh > 23 || mm > 59 || ss > 59)) return false;
  value = day * 86400 + hh * 3600 + mm * 60 + ss;
  return true;
}

// Spaces up to the width, before or after the text at [start, end).
char* pad(const Fmt& f, char* start, char* end, bool before) {
  const int width = width_of(f);
  const int n = static_cast<int>(end - start);
  // Text already as wide as the field is kept whole, never cut.
  if (n >= width) return end;
  const int fill = width - n;
  if (before) {
    std::memmove(start + fill, start, static_cast<size_t>(n));
    std::memset(start, ' ', static_cast<size_t>(fill));
  } else {
    std::memset(end, ' ', static_cast<size_t>(fill));
  }
  return start + width;
}

char* put_sign(const Fmt& f, i64 value, bool neg, char* out, u64& magnitude) {
  const bool minus = value < 0 || neg;
  // Taking the magnitude in unsigned arithmetic also works for the lowest i64, which has no
  // positive counterpart.
  magnitude = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
  if (minus) {
    *out++ = '-';
  } else if (f.plus != 0) {
    *out++ = '+';
  }
  return out;
}

char* render_integer(const Fmt& f, i64 value, bool neg, char* out) {
  u64 magnitude;
  char* p = put_sign(f, value, neg, out, magnitude);
  int digits = 1;
  // The sign counts towards the width: -42 in width 6 leaves five digits and prints as "-00042".
  if (f.zero_pad != 0 && width_of(f) != 0) digits = std::max(1, width_of(f) - static_cast<int>(p - out));
  p = w_u(p, magnitude, digits);
  return pad(f, out, p, f.align == 0);
}

char* render_fixed(const Fmt& f, i64 value, bool neg, char* out) {
  u64 magnitude;
  char* p = put_sign(f, value, neg, out, magnitude);
  const int d = decimals_of(f);
  char digits[48];
  // Asking for at least `d` digits guarantees enough to split at the point. With d = 2, -5 becomes
  // "005" and prints as "-0.05", or as "-.05" from "05" without the leading zero.
  const int n = static_cast<int>(w_u(digits, magnitude, d + (f.lead_zero != 0 ? 1 : 0)) - digits);
  std::memcpy(p, digits, static_cast<size_t>(n - d));
  p += n - d;
  *p++ = '.';
  std::memcpy(p, digits + n - d, static_cast<size_t>(d));
  p += d;
  return pad(f, out, p, f.align == 0);
}

char* render_hex(const Fmt& f, i64 value, char* out) {
  const u64 v = static_cast<u64>(value);
  const char* letters = f.style == 1 ? "0123456789ABCDEF" : "0123456789abcdef";
  // Rounds the bit length up to whole hex digits, with one digit for zero: 0x1f has 5 bits, so (5
  // + 3) / 4 = 2.
  const int digits = std::max(1, (bitlen(v) + 3) / 4);
  const int n = std::max(digits, width_of(f));
  // The width can exceed 16 digits, and shifting a 64-bit value by 64 or more is undefined, so
  // those positions are written as '0' directly.
  for (int i = n - 1; i >= 0; --i) *out++ = i < 16 ? letters[v >> (4 * i) & 15] : '0';
  return out;
}

char* render_float(const Fmt& f, i64 value, char* out) {
  u64 bits = static_cast<u64>(value);
  // The digits are then the shortest for the widened binary64, not for the binary32: the binary32
  // nearest to 0.1 prints as 0.10000000149011612.
  if (f.float_bits == 32) bits = mcf::from_f32(static_cast<u32>(bits));
  if (mcf::is_nan(bits)) return static_cast<char*>(std::memcpy(out, "nan", 3)) + 3;
  if ((bits & mcf::kSign) != 0) *out++ = '-';
  if (mcf::is_inf(bits)) return static_cast<char*>(std::memcpy(out, "inf", 3)) + 3;
  if (mcf::is_zero(bits)) return static_cast<char*>(std::memcpy(out, "0.0", 3)) + 3;
  const u64 biased = bits >> 52 & 0x7FF;
  const u64 fraction = bits & mcf::kFraction;
  u64 d;
  i32 k;
  if (biased == 0) {
    mcf::shortest(fraction, -1074, false, d, k);
  } else {
    // Below a power of two the spacing halves, hence the flag for a zero fraction. Biased exponent
    // 1 is excluded because the subnormals beneath it have the same spacing.
    mcf::shortest(fraction | mcf::kHidden, static_cast<i32>(biased) - 1075,
                  fraction == 0 && biased >= 2, d, k);
  }
  char digits[24];
  const int n = static_cast<int>(w_u(digits, d, 1) - digits);
  // `p` places the decimal point relative to the first digit: 12.5 has digits 125 and k = -1, so p
  // = 2.
  const int p = n + k;
  // Scientific form starts at 1e+16 (p = 17) and at values below 0.0001; the exponent has at least
  // two digits, as in "1e-05" (p = -4).
  if (p < -3 || p > 16) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      out = static_cast<char*>(std::memcpy(out, digits + 1, static_cast<size_t>(n - 1))) + n - 1;
    }
    *out++ = 'e';
    *out++ = p - 1 < 0 ? '-' : '+';
    return w_u(out, static_cast<u64>(p - 1 < 0 ? 1 - p : p - 1), 2);
  }
  if (p <= 0) {
    *out++ = '0';
    *out++ = '.';
    // For 0.05 the digit is 5 and p = -1, so one zero goes between the point and the digits.
    std::memset(out, '0', static_cast<size_t>(-p));
    out += -p;
    return static_cast<char*>(std::memcpy(out, digits, static_cast<size_t>(n))) + n;
  }
  if (p >= n) {
    out = static_cast<char*>(std::memcpy(out, digits, static_cast<size_t>(n))) + n;
    // For 1500 the digits are 15 and p = 4: two zeros fill up to the point, and the ".0" supplies
    // the fraction `parse_float` requires.
    std::memset(out, '0', static_cast<size_t>(p - n));
    out += p - n;
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  out = static_cast<char*>(std::memcpy(out, digits, static_cast<size_t>(p))) + p;
  *out++ = '.';
  return static_cast<char*>(std::memcpy(out, digits + p, static_cast<size_t>(n - p))) + n - p;
}

char* render_scaled(const Fmt& f, i64 value, char* out) {
  if (value < 0) *out++ = '-';
  const u64 magnitude = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
  const int d = decimals_of(f);
  out = w_u(out, magnitude / P10T[d], 1);
  if (d == 0) return out;
  char digits[24];
  w_u(digits, magnitude % P10T[d], d);
  int s = d;
  while (s > 0 && digits[s - 1] == '0') --s;
  // Trailing zeros go, but at least `min_decimals` places stay: 1500 with d = 3 prints "1.5", or
  // "1.50" when two are required. With none left the point is dropped too.
  const int n = std::min(std::max(s, f.min_decimals), d);
  if (n == 0) return out;
  *out++ = '.';
  return static_cast<char*>(std::memcpy(out, digits, static_cast<size_t>(n))) + n;
}

char* two(char* out, int v) {
  std::memcpy(out, DIG2 + 2 * v, 2);
  return out + 2;
}

// Years outside 1..9999 print as their low 32 bits, sign-extended, taken
// as unsigned.
char* put_year(char* out, i64 year) {
  return w_u(out, static_cast<u64>(static_cast<i64>(static_cast<i32>(year))), 4);
}

char* render_date(i64 daynum, bool us, char* out) {
  i64 year;
  i32 month, day;
  civil(daynum, year, month, day);
  if (us) {
    out = two(out, month);
    *out++ = '/';
    out = two(out, day);
    *out++ = '/';
    return put_year(out, year);
  }
  out = put_year(out, year);
  *out++ = '-';
  out = two(out, month);
  *out++ = '-';
  return two(out, day);
}

char* render_datetime(const Fmt& f, i64 value, char* out) {
  // Floor division by the day, with the remainder taken directly: the day
  // times 86400 would overflow for values near the lowest i64.
  i64 day = value / 86400;
  i64 t = value % 86400;
  // For value -1, day 0 and t = -1 become day -1 and t = 86399, which is 23:59:59 of the day
  // before.
  if (t < 0) --day, t += 86400;
  out = render_date(day, false, out);
  *out++ = f.style == 0 ? 'T' : ' ';
  out = two(out, static_cast<int>(t / 3600));
  *out++ = ':';
  out = two(out, static_cast<int>(t / 60 % 60));
  if (f.style == 0 || f.style == 3) {
    *out++ = ':';
    out = two(out, static_cast<int>(t % 60));
  }
  if (f.style == 0) *out++ = 'Z';
  return out;
}

}  // namespace

bool parse_val(const Fmt& f, const char* text, u64 len, i64& value, bool& neg) {
  neg = false;
  const char* p = text;
  const char* end = text + len;
  // Spaces are stripped on both sides whatever the alignment. The check for an empty rest matters
  // because the parsers read the first byte unconditionally.
  if (f.type == 0 || f.type == 1 || f.type == 3) {
    while (p < end && *p == ' ') ++p;
    while (end > p && end[-1] == ' ') --end;
    if (p == end) return false;
  }
  switch (f.type) {
    case 0: return parse_integer(p, end, value);
    case 1: return parse_fixed(f, p, end, value, neg);
    case 3: return parse_hex(f, p, end, value);
    case 4: return len > 0 && parse_float(f, p, end, value);
    case 5: return len > 0 && parse_scaled(f, p, end, value);
    case 6: return len == 10 && parse_date(p, f.style == 1, value);
    case 7: return parse_datetime(f, p, len, value);
    default: return false;
  }
}

char* render_value(const Fmt& f, i64 value, bool neg, char* out) {
  switch (f.type) {
    case 0: return render_integer(f, value, neg, out);
    case 3: return render_hex(f, value, out);
    case 4: return render_float(f, value, out);
    case 5: return render_scaled(f, value, out);
    case 6: return render_date(value, f.style == 1, out);
    case 7: return render_datetime(f, value, out);
    // Type 1 arrives here, as does any unknown type, which `parse_val` refuses.
    default: return render_fixed(f, value, neg, out);
  }
}

bool valid_date(i64 year, i32 month, i32 day, i64& daynum) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  const i64 y = month <= 2 ? year - 1 : year;
  const i64 era = y / 400;
  const i64 yoe = y - era * 400;
  // (153 m + 2) / 5 is the number of days before month m counted from March = 0: April, m = 1,
  // gives 31.
  const i64 doy = (153 * (month <= 2 ? month + 9 : month - 3) + 2) / 5 + day - 1;
  // A 400-year era has 146097 days. The offset makes 0001-01-01 day 1: y = 0 and doy = 306, and
  // 306 - 305 = 1.
  daynum = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 305;
  return true;
}

i64 civil(i64 daynum, i64& year, i32& month, i32& day) {
  const i64 z = wrap_add(daynum, 305);
  i64 era = z / 146097;
  // Division truncates toward zero, so a negative remainder needs one era less to keep `doe`
  // within 0..146096.
  if (z % 146097 < 0) --era;
  // Near the ends of the range era x 146097 leaves 64 bits; the difference
  // is still exact.
  const i64 doe = wrap_sub(z, wrap_mul(era, 146097));
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399, where a plain division would give 400.
  const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i64 mp = (5 * doy + 2) / 153;
  day = static_cast<i32>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<i32>(mp < 10 ? mp + 3 : mp - 9);
  year = era * 400 + yoe + (month <= 2 ? 1 : 0);
  return year;
}

char* w_u(char* out, u64 n, int min_digits) {
  // 1233 / 4096 approximates log10(2), so this estimate is the digit count or one less, and the
  // power of ten settles it: 999 and 1000 both start at 3, and only 1000 is raised to 4.
  int c = (bitlen(n | 1) * 1233) >> 12;
  if (n >= P10T[c]) ++c;
  if (n == 0) ++c;
  if (c < min_digits) {
    std::memset(out, '0', static_cast<size_t>(min_digits - c));
    out += min_digits - c;
  }
  char* p = out + c;
  // Fills from the right, two digits at a time: 12345 writes "45", then "23", and the tail writes
  // "1".
  while (n >= 100) {
    p -= 2;
    std::memcpy(p, DIG2 + 2 * (n % 100), 2);
    n /= 100;
  }
  if (n >= 10) {
    p -= 2;
    std::memcpy(p, DIG2 + 2 * n, 2);
  } else {
    *--p = static_cast<char>('0' + n);
  }
  return out + c;
}

i64 pow10(i64 k) {
  // 10^k holds 2^k as a factor, so nothing is left of it in 64 bits from
  // k = 64 on.
  if (k >= 64) return 0;
  i64 v = 1;
  // From k = 19 on the result wraps modulo 2^64 instead of failing; a negative k skips the loop
  // and gives 1.
  for (i64 i = 0; i < k; ++i) v = wrap_mul(v, 10);
  return v;
}

}  // namespace mc::tv
