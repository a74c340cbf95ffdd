// Float cells of table columns: scaled integers, fine parts and print modes.
#include "coders/mathcodec/regions/float_cells.h"

#include <algorithm>
#include <cstring>

namespace mc {
namespace tv {

namespace {

// The largest magnitude of 18 decimal digits. It fits an i64 with room to spare, which lets
// split_float double a value and add a power of ten without overflow.
constexpr i64 kMax18 = 999999999999999999;
// Largest number that can be multiplied by ten and stay within 18 digits: 99999999999999999
// becomes 999999999999999990.
constexpr u64 kMulLimit = 99999999999999999;

// "e" or "E", an optional sign and 1 to 4 digits ending the text, from p.
bool cell_read_exponent(const char* p, const char* end, int& exponent) {
  if (p == end || (*p != 'e' && *p != 'E')) return false;
  ++p;
  const bool minus = p < end && *p == '-';
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const u64 n = static_cast<u64>(end - p);
  // At least one digit must follow the sign. The limit of four keeps v at 9999 or less, so it
  // cannot overflow and the scaling loops in fp_dec_to_F stay short.
  if (n < 1 || n > 4) return false;
  int v = 0;
  for (; p < end; ++p) {
    if (!is_digit(*p)) return false;
    v = v * 10 + (*p - '0');
  }
  exponent = minus ? -v : v;
  return true;
}

// A decimal text: an optional sign, digits with at most one point, and
// optionally an exponent ending it. Leading zeros are not significant; more
// than 18 significant digits do not scan.
struct Decimal {
  // For "12.50e3" the scan gives m 1250, significant 4, fraction 2, trailing 1 and exponent 3.
  bool minus = false;
  u64 m = 0;  // the significant digits as a number
  int significant = 0;
  int fraction = 0;  // digits after the point
  int trailing = 0;  // zeros ending the significant digits
  int exponent = 0;
};

// Adds to the counters of d, so d must be freshly constructed. On false, d may be partly filled
// and must not be used.
bool scan_decimal(const char* text, u64 len, Decimal& d) {
  const char* p = text;
  const char* end = text + len;
  d.minus = p < end && *p == '-';
  if (p < end && (*p == '+' || *p == '-')) ++p;
  if (p == end) return false;
  bool point = false;
  bool digit = false;
  for (; p < end; ++p) {
    if (is_digit(*p)) {
      digit = true;
      // Counted before the leading-zero skip, because a zero after the point still shifts the
      // value: "0.05" has m 5 and fraction 2.
      if (point) ++d.fraction;
      if (d.significant == 0 && *p == '0') continue;
      if (++d.significant > 18) return false;
      d.m = d.m * 10 + static_cast<u64>(*p - '0');
      // A later non-zero digit resets the run, so only zeros at the very end count: "1.050" ends
      // with trailing 1.
      d.trailing = *p == '0' ? d.trailing + 1 : 0;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      // Anything but a digit or a first point must begin an exponent that runs to the end of the
      // text, and a digit must have come before it, so ".e5" fails.
      return digit && cell_read_exponent(p, end, d.exponent);
    }
  }
  return digit;
}

std::string_view cell_view(const char* b, const char* e) {
  return {b, static_cast<size_t>(e - b)};
}

// The binary32 a whole text converts to, when it is finite.
bool whole_f32(const char* text, u64 len, u32& f) {
  u64 bits = 0;
  const mcf::FcResult r = mcf::from_chars_impl<true>(text, text + len, bits);
  // A conversion that stops early would ignore the rest of the cell, so the end pointer must reach
  // the end of the text.
  if (r.ec != 0 || r.ptr != text + len) return false;
  f = static_cast<u32>(bits);
  // An exponent field of all ones means infinity or NaN, which have no decimal digits to store.
  return (f & 0x7F800000) != 0x7F800000;
}

bool whole_f64(const char* text, u64 len, u64& g) {
  u64 bits = 0;
  const mcf::FcResult r = mcf::from_chars_impl<false>(text, text + len, bits);
  if (r.ec != 0 || r.ptr != text + len) return false;
  g = bits;
  return (g & mcf::kExponent) != mcf::kExponent;
}

// The binary64 nearest to a text, 0 when it does not convert.
u64 nearest64(std::string_view t) {
  u64 bits = 0;
  mcf::from_chars_impl<false>(t.data(), t.data() + t.size(), bits);
  return bits;
}

// Values at D + x decimals split into the value at D (halves away from
// zero) and the fine part; false when the value is too large.
bool split_float(i64 y, int x, i64& value, i64& fine) {
  // With x = 2, y = -1256 gives q = (100 + 2512) / 200 = 13, so value is -13 and fine is 44. The
  // half case y = 150 gives value 2 and fine -50. In both, value * 100 + fine restores y, which is
  // what fp_render computes.
  if (x == 0) {
    value = y;
    fine = 0;
  } else {
    const i64 m = static_cast<i64>(P10T[x]);
    const i64 q = (m + 2 * (y < 0 ? -y : y)) / (2 * m);
    value = y < 0 ? -q : q;
    fine = y - value * m;
  }
  return value <= kFpValueMax && value >= -kFpValueMax;
}

int cell_extra_of(const Fmt& f, int m) { return f.mode_extra[m]; }

bool text_is(const char* b, const char* e, const char* text, u64 len) {
  return static_cast<u64>(e - b) == len && std::memcmp(b, text, len) == 0;
}

// Shortest binary32 text of f and its fewest decimals.
bool min_dec_f32(u32 f, int& dec, char* buf, int& n) {
  // The text in buf has no terminator here; n carries its length.
  n = static_cast<int>(mcf::to_chars32(buf, f) - buf);
  return fp_min_dec(buf, static_cast<u64>(n), dec);
}

// Step 2 of the parser: a plain decimal text and a kind-0 mode.
int fast_decimal(const Fmt& f, const char* text, u64 len, int md, i64& value, i64& fine) {
  // The text needs md decimals and the format supplies f.decimals, so only a mode with exactly the
  // difference is tried. With 2 decimals, "1.2345" has md 4 and x 2; y = 12345 then splits into
  // value 123 and fine 45.
  const int x = std::max(md - f.decimals, 0);
  for (int m = 0; m < f.mode_count; ++m) {
    if (f.mode_kind[m] != 0 || cell_extra_of(f, m) != x) continue;
    const int c = f.decimals + x;
    i64 y;
    char buf[64];
    if (c > 18 || !fp_dec_to_F(text, len, c, y)) continue;
    // Compares the print with the cell's own text, which rejects spellings that lose something,
    // such as "+1.5", "1.50" or "-0".
    if (!text_is(buf, buf + fp_digits(y, c, true, buf), text, len)) continue;
    // -2 says a mode matched but the value is too large. It differs from -1 so that fp_parse skips
    // its other fast pass and goes straight to the slow path.
    return split_float(y, x, value, fine) ? m : -2;
  }
  return -1;
}

// Step 3: the shortest or general text of a binary32.
int fast_binary32(const Fmt& f, const char* text, u64 len, u32 f32, int m32, i64& value,
                  i64& fine) {
  const int x = std::max(m32 - f.decimals, 0);
  // Every binary32 is exactly representable as a binary64, so this widening loses nothing, and the
  // text of the wide value identifies the float.
  const u64 wide = mcf::from_f32(f32);
  char shortest[64];
  const int ns = static_cast<int>(mcf::to_chars32(shortest, f32) - shortest);
  for (int m = 0; m < f.mode_count; ++m) {
    const int kind = f.mode_kind[m];
    if ((kind != 1 && kind != 2) || cell_extra_of(f, m) != x) continue;
    char buf[64];
    char* end = kind == 2 ? mcf::to_chars64(buf, wide)
                          : mcf::to_chars64_general(buf, wide, f.mode_prec[m]);
    if (!text_is(buf, end, text, len)) continue;
    i64 y;
    // The stored number comes from the shortest binary32 text, not from the cell. The cell
    // "0.10000000149011612" has the shortest text "0.1", so one decimal and y = 1 are enough.
    if (!fp_dec_to_F(shortest, static_cast<u64>(ns), f.decimals + x, y)) continue;
    return split_float(y, x, value, fine) ? m : -2;
  }
  return -1;
}

}  // namespace

// Gives the text's value times 10^n, and succeeds only when that is an exact integer of at most 18
// digits. A minus on zero is lost, which callers notice by printing the result and comparing.
bool fp_dec_to_F(const char* text, u64 len, int n, i64& out) {
  Decimal dec;
  if (!scan_decimal(text, len, dec)) return false;
  u64 m = dec.m;
  // The power of ten still to apply to the digits. For "1.25" and n = 3 it is 3 + 0 - 2 = 1, so
  // 125 becomes 1250; for n = 1 it is -1, and 125 fails because its last digit is not zero.
  const i64 k = static_cast<i64>(n) + dec.exponent - dec.fraction;
  for (i64 i = 0; i < -k; ++i) {
    if (m % 10 != 0) return false;
    m /= 10;
  }
  for (i64 i = 0; i < k; ++i) {
    if (m > kMulLimit) return false;
    m *= 10;
  }
  if (m > static_cast<u64>(kMax18)) return false;
  out = dec.minus ? -static_cast<i64>(m) : static_cast<i64>(m);
  return true;
}

bool fp_min_dec(const char* text, u64 len, int& dec) {
  Decimal t;
  if (!scan_decimal(text, len, t)) return false;
  // Trailing zeros need no decimals and a negative exponent adds some: "12.50" gives 2 - 0 - 1 =
  // 1, "1.5e-3" gives 1 + 3 - 0 = 4, and "1200" is raised from -2 to 0.
  const int d = std::max(t.fraction - t.exponent - t.trailing, 0);
  if (d > 18) return false;
  dec = d;
  return true;
}

// Prints v divided by 10^count without a terminator and returns the length. With count 3, -1250
// prints as "-1.250", or as "-1.25" when trim is set.
int fp_digits(i64 v, int count, bool trim, char* out) {
  char* p = out;
  // Negating in unsigned arithmetic keeps the smallest i64 defined.
  const u64 magnitude = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
  if (v < 0) *p++ = '-';
  // The sign is written separately above, so a value between -1 and 0 keeps it although its
  // integer part is 0.
  p = w_u(p, magnitude / P10T[count], 1);
  if (count == 0) return static_cast<int>(p - out);
  char digits[24];
  w_u(digits, magnitude % P10T[count], count);
  int n = count;
  if (trim) {
    while (n > 0 && digits[n - 1] == '0') --n;
  }
  if (n > 0) {
    *p++ = '.';
    std::memcpy(p, digits, static_cast<size_t>(n));
    p += n;
  }
  return static_cast<int>(p - out);
}

// Positive steps move towards larger numbers and negative steps towards smaller ones, whatever the
// sign. The bits of a negative number grow with its magnitude, so the direction on the bits is
// reversed there.
u64 fp_ulp_step(u64 bits, int steps) {
  if (mcf::is_nan(bits)) return bits;
  for (; steps > 0; --steps) {
    // Both zeros step straight to the smallest subnormal of the target sign, so +0 and -0 count as
    // one position.
    if (mcf::is_zero(bits)) {
      bits = 1;
    } else {
      bits += (bits & mcf::kSign) != 0 ? ~u64{0} : 1;
    }
  }
  for (; steps < 0; ++steps) {
    if (mcf::is_zero(bits)) {
      bits = mcf::kSign | 1;
    } else {
      bits += (bits & mcf::kSign) != 0 ? 1 : ~u64{0};
    }
  }
  return bits;
}

// The inverse of fp_parse: rebuilds the integer at d + x decimals and prints it as the mode's kind
// demands. Returns the end of the text, without a terminator; a mode outside 0 to 63 or an unknown
// kind writes nothing.
char* fp_render(const Fmt& f, i64 value, int mode, i64 fine, char* out) {
  if (mode < 0 || mode >= 64) return out;
  const int d = std::clamp(f.decimals, 0, 18);
  const int x = std::min<int>(f.mode_extra[mode], 18);
  const int c = d + x;
  // Wrapping arithmetic keeps arbitrary stored values defined, even when the product overflows.
  const i64 e = x == 0 ? value : wrap_add(wrap_mul(value, static_cast<i64>(P10T[x])), fine);
  const int kind = f.mode_kind[mode];
  char t[64];
  // Only kind 0 trims trailing zeros. Kind 5 keeps them, so 150 at two decimals prints as "1.50".
  const int nt = c <= 18 ? fp_digits(e, c, kind == 0, t) : 0;
  switch (kind) {
    case 0:
    case 5: return static_cast<char*>(std::memcpy(out, t, static_cast<size_t>(nt))) + nt;
    case 1:
    case 2: {
      // The decimal is rounded to binary32 first and printed as a binary64, so "0.1" comes out as
      // "0.10000000149011612" in kind 2.
      u64 bits = 0;
      mcf::from_chars_impl<true>(t, t + nt, bits);
      const u64 wide = mcf::from_f32(static_cast<u32>(bits));
      return kind == 2 ? mcf::to_chars64(out, wide)
                       : mcf::to_chars64_general(out, wide, f.mode_prec[mode]);
    }
    case 3:
    case 4: {
      // The cell lies a few representable values away from a short decimal; the mode's step count
      // moves from that decimal to the cell.
      const u64 g = fp_ulp_step(nearest64(cell_view(t, t + nt)), f.mode_ulp[mode]);
      return kind == 3 ? mcf::to_chars64(out, g) : mcf::to_chars64_general(out, g, f.mode_prec[mode]);
    }
    default: return out;
  }
}

// Finds a value, mode and fine part that fp_render turns back into exactly this text. The three
// outputs are written only on success.
bool fp_parse(const Fmt& f, const char* text, u64 len, i64& value, int& mode, i64& fine,
              int preferred) {
  if (len < 1 || len > 40 || f.decimals < 0 || f.decimals > 18) return false;
  // Mode indexes stay below 64, the size of order below and the bound fp_render checks.
  const int count = std::clamp(f.mode_count, 0, 64);
  Fmt bounded = f;
  bounded.mode_count = count;
  int md = -1;
  if (!fp_min_dec(text, len, md)) md = -1;
  u32 f32 = 0;
  int m32 = -1;
  char buf[64];
  int nbuf = 0;
  if (whole_f32(text, len, f32) && !min_dec_f32(f32, m32, buf, nbuf)) m32 = -1;

  i64 v = 0, fn = 0;
  int found = -1;
  // The form needing fewer decimals goes first, and a tie goes to the plain decimal.
  // "0.10000000149011612" needs 17 decimals as it stands but 1 as a binary32, so it starts with
  // the binary32 pass.
  const bool decimal_first = md >= 0 && (m32 < 0 || md <= m32);
  for (int pass = 0; pass < 2 && found == -1; ++pass) {
    const bool decimal = (pass == 0) == decimal_first;
    if (decimal && md >= 0) found = fast_decimal(bounded, text, len, md, v, fn);
    if (!decimal && m32 >= 0) found = fast_binary32(bounded, text, len, f32, m32, v, fn);
  }
  if (found >= 0) {
    value = v, mode = found, fine = fn;
    return true;
  }

  // The slow path: modes by extra decimals, then index, the preferred one
  // first.
  int order[64];
  int n = 0;
  // A preferred mode with extra decimals gets no priority, since it would cost a fine part that
  // another mode might not need.
  const bool pref = preferred >= 0 && preferred < count && f.mode_extra[preferred] == 0;
  if (pref) order[n++] = preferred;
  for (int m = 0; m < count; ++m) {
    if (!(pref && m == preferred)) order[n++] = m;
  }
  // The sort starts after the preferred mode to leave it in front, and is stable so that equal
  // extras keep index order. Extras 2, 0, 0 give the order 1, 2, 0, or 2, 1, 0 when mode 2 is
  // preferred.
  std::stable_sort(order + (pref ? 1 : 0), order + n,
                   [&](int a, int b) { return f.mode_extra[a] < f.mode_extra[b]; });
  for (int i = 0; i < n; ++i) {
    const int m = order[i];
    const int x = f.mode_extra[m];
    if (f.decimals + x > 18) continue;
    std::string_view t;
    char tb[64];
    switch (f.mode_kind[m]) {
      case 0:
      case 5: t = cell_view(text, text + len); break;
      case 1:
      case 2: {
        u32 g32;
        if (!whole_f32(text, len, g32)) continue;
        t = cell_view(tb, mcf::to_chars32(tb, g32));
        break;
      }
      case 3:
      case 4: {
        u64 g;
        if (!whole_f64(text, len, g)) continue;
        // Undoes the step that fp_render will apply, so the short text of the neighbour is stored
        // instead of the cell's long one.
        t = cell_view(tb, mcf::to_chars64(tb, fp_ulp_step(g, -f.mode_ulp[m])));
        break;
      }
      default: continue;
    }
    i64 y;
    if (!fp_dec_to_F(t.data(), t.size(), f.decimals + x, y) || !split_float(y, x, v, fn)) continue;
    char printed[128];
    // The candidate counts only if it renders to the same bytes, because the steps above may have
    // changed the spelling or rounded.
    if (!text_is(printed, fp_render(f, v, m, fn, printed), text, len)) continue;
    value = v, mode = m, fine = fn;
    return true;
  }
  return false;
}

}  // namespace tv

namespace m2::dtx {

namespace {

// Fewer decimals win and a tie keeps the earlier offer, so the order of the offers in fp_rep
// matters: plain decimal, binary32, then stepped binary64.
void offer(FPRep& rep, const FPRep& candidate) {
  if (rep.kind < 0 || candidate.dec < rep.dec) rep = candidate;
}

// Significant digits of the mantissa: digits before any exponent, leading
// zeros not counted.
int cell_significant_digits(std::string_view text) {
  // "0.0012e5" counts 2, while "1.200" counts 4 because zeros after the first significant digit
  // are included.
  int i = 0;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9' && (i > 0 || c != '0')) ++i;
  }
  return i;
}

bool same(const char* b, const char* e, std::string_view text) { return std::string_view(b, static_cast<size_t>(e - b)) == text; }

}  // namespace

// Looks for the representation of a single cell text that needs the fewest decimals, accepting a
// candidate only when it prints back to the same text. On false, rep is left in its default state.
bool fp_rep(std::string_view text, FPRep& rep) {
  rep = FPRep{};
  const char* s = text.data();
  const u64 len = text.size();
  if (len < 1 || len > 40) return false;
  FPRep result;
  int a;
  i64 y;
  char buf[64];
  if (tv::fp_min_dec(s, len, a) && tv::fp_dec_to_F(s, len, a, y)) {
    if (same(buf, buf + tv::fp_digits(y, a, true, buf), text)) {
      offer(result, {0, 0, 0, a, 0});
    } else if (text.find('.') != std::string_view::npos &&
               text.find_first_of("eE") == std::string_view::npos) {
      // The trimmed print dropped zeros, so the cell's own number of decimals is tried: "1.50"
      // fails as "1.5" but matches with b = 2 and y2 = 150. Texts with an exponent are excluded,
      // as b would count its characters too.
      const int b = static_cast<int>(len - text.find('.') - 1);
      i64 y2;
      if (b <= 18 && tv::fp_dec_to_F(s, len, b, y2) &&
          same(buf, buf + tv::fp_digits(y2, b, false, buf), text)) {
        offer(result, {5, 0, 0, b, 0});
      }
    }
  }
  const int i = cell_significant_digits(text);
  if (i > 8) {
    u64 bits = 0;
    const mcf::FcResult r32 = mcf::from_chars_impl<true>(s, s + len, bits);
    const u32 f32 = static_cast<u32>(bits);
    int g;
    char shortest[64];
    if (r32.ec == 0 && r32.ptr == s + len && (f32 & 0x7F800000) != 0x7F800000 &&
        tv::fp_min_dec(shortest, static_cast<u64>(mcf::to_chars32(shortest, f32) - shortest), g)) {
      const u64 wide = mcf::from_f32(f32);
      if (same(buf, mcf::to_chars64(buf, wide), text)) {
        offer(result, {2, 0, 0, g, 0});
      } else if (i <= 17) {
        int precs = 0;
        int first = 0;
        for (int p = i; p <= 17; ++p) {
          if (!same(buf, mcf::to_chars64_general(buf, wide, p), text)) continue;
          // Several precisions may print the same text, so all matches are kept as bits and the
          // smallest as first. Matches at 9 and 10 give precs 512 + 1024 = 1536 and first 9.
          precs |= 1 << p;
          if (first == 0) first = p;
        }
        if (precs != 0) offer(result, {1, first, 0, g, precs});
      }
    }
    u64 g64;
    if (i >= 15) {
      const mcf::FcResult r64 = mcf::from_chars_impl<false>(s, s + len, g64);
      if (r64.ec == 0 && r64.ptr == s + len && (g64 & mcf::kExponent) != mcf::kExponent) {
        // Nearest neighbours come first, and the first step that reproduces the text ends the
        // search. "0.30000000000000004" is one step above the binary64 of "0.3", so step 1 stores
        // 0.3 with one decimal instead of 17.
        for (int step : {1, -1, 2, -2}) {
          char u[64];
          const char* ue = mcf::to_chars64(u, tv::fp_ulp_step(g64, -step));
          int e;
          if (!tv::fp_min_dec(u, static_cast<u64>(ue - u), e)) continue;
          u64 back = 0;
          mcf::from_chars_impl<false>(u, ue, back);
          // Repeats the path of fp_render, from short text to binary64 to stepped value, to
          // confirm that the cell's text comes back.
          if (!same(buf, mcf::to_chars64(buf, tv::fp_ulp_step(back, step)), text)) continue;
          offer(result, {3, 0, step, e, 0});
          break;
        }
      }
    }
  }
  rep = result;
  return rep.kind >= 0;
}

}  // namespace m2::dtx
}  // namespace mc
