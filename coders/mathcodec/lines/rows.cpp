// Lines against class templates: the row parser and the table cell printer.
#include "coders/mathcodec/lines/rows.h"

#include <algorithm>
#include <cstring>

namespace mc {
namespace tv {

namespace {

// The bytes a number, date or time may consist of. They bound the text of a slot that has no
// stricter rule, including one whose text may turn out to be an exception.
bool generic_byte(u8 c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == 'E' || c == 'e' ||
         c == 'T' || c == 'Z';
}

bool is_hex(u8 c, int style) {
  return is_digit(c) || (style == 1 ? c >= 'A' && c <= 'F' : c >= 'a' && c <= 'f');
}

// Returns p itself when the first byte is not in the set; callers test q > p where an empty run is
// not allowed.
u64 run(const u8* s, u64 p, u64 len, bool (*in)(u8)) {
  while (p < len && in(s[p])) ++p;
  return p;
}

// L bytes at p whose non-digits stand exactly at `seps`.
bool row_shaped(const u8* s, u64 p, u64 len, u64 shape_len, std::initializer_list<u64> seps) {
  if (len - p < shape_len) return false;
  for (u64 i = 0; i < shape_len; ++i) {
    const bool sep = std::find(seps.begin(), seps.end(), i) != seps.end();
    // Only digit against non-digit is tested here; which separator stands there is settled later,
    // when take_value prints the value and compares the bytes.
    if (is_digit(s[p + i]) == sep) return false;
  }
  return true;
}

// Past an optional sign that must be followed by a byte.
bool skip_sign(const u8* s, u64& p, u64 len) {
  // Reads s[p] unchecked, so callers test p < len first.
  if (s[p] == '+' || s[p] == '-') {
    if (++p >= len) return false;
  }
  return true;
}

// The end of the slot text at p, or false when the line cannot hold one.
bool slot_extent(const Cls& cls, size_t part, const Fmt& f, const u8* s, u64 p, u64 len, u64& q) {
  if (f.type == 6 && f.style == 1) {
    // On a mismatch the slot text is empty: a slot that allows exceptions goes on with it, any
    // other rejects the line.
    q = row_shaped(s, p, len, 10, {2, 5}) ? p + 10 : p;
    return q > p || f.exceptions != 0;
  }
  if (f.type == 7 && (f.style == 2 || f.style == 3)) {
    const bool secs = f.style == 3;
    const u64 l = secs ? 19 : 16;
    const bool ok = secs ? row_shaped(s, p, len, l, {4, 7, 10, 13, 16}) : row_shaped(s, p, len, l, {4, 7, 10, 13});
    q = ok ? p + l : p;
    return ok || f.exceptions != 0;
  }
  // Comes before the width test, so a slot with exceptions ignores its fixed width here and takes
  // the longest run, possibly an empty one. An odd text can then still be kept raw.
  if (f.type >= 4 || f.exceptions != 0) {
    q = run(s, p, len, generic_byte);
    return true;
  }
  // The field is cut by length alone; its content is judged by take_token or take_value.
  if (f.width > 0) {
    if (len - p < static_cast<u64>(f.width)) return false;
    q = p + static_cast<u64>(f.width);
    return true;
  }
  switch (f.type) {
    case 0: {
      if (p >= len || !skip_sign(s, p, len)) return false;
      // skip_sign moved only the local p, so q > p asks for a digit after the sign, while the
      // caller's slot text still includes the sign.
      q = run(s, p, len, is_digit);
      return q > p;
    }
    case 1: {
      if (p >= len || !skip_sign(s, p, len)) return false;
      q = run(s, p, len, is_digit);
      if (q >= len || s[q] != '.') return false;
      ++q;
      // Takes exactly `decimals` digits: with 2, '3.14159' ends after '3.14' and the next part has
      // to match '159'. Digits before the point are optional, so '.50' passes.
      for (int i = 0; i < f.decimals; ++i, ++q) {
        if (q >= len || !is_digit(s[q])) return false;
      }
      return true;
    }
    case 3: {
      if (p >= len) return false;
      q = p;
      while (q < len && is_hex(s[q], f.style)) ++q;
      return q > p;
    }
    default: {  // a token up to the next literal, or to the end
      const bool literal_next = part + 1 < cls.parts.size() && cls.parts[part + 1].lit &&
                                !cls.parts[part + 1].text.empty();
      if (!literal_next) {
        // Without a literal behind it the token takes the whole rest, leaving nothing for a slot
        // that follows.
        q = len;
        return true;
      }
      const std::string& lit = cls.parts[part + 1].text;
      // The first occurrence wins: before the literal '=', 'a=b=c' gives the token 'a'. A literal
      // right at p gives an empty token.
      const auto* found = std::search(s + p, s + len, lit.begin(), lit.end(),
                                      [](u8 a, char b) { return a == static_cast<u8>(b); });
      if (found == s + len) return false;
      q = static_cast<u64>(found - s);
      return true;
    }
  }
}

// Strips the padding of a fixed-width text slot: trailing blanks for align 1, leading ones
// otherwise. Without a width, or with align 2, the text is kept as it stands.
bool take_token(const Fmt& f, const u8* s, u64 p, u64 q, std::string& token) {
  const char* b = reinterpret_cast<const char*>(s + p);
  const char* e = reinterpret_cast<const char*>(s + q);
  const u64 w = f.width > 0 ? static_cast<u64>(f.width) : 0;
  if (w == 0 || f.align == 2) {
    token.assign(b, e);
    return true;
  }
  if (f.align == 1) {
    while (e > b && e[-1] == ' ') --e;
  } else {
    while (b < e && *b == ' ') ++b;
  }
  token.assign(b, e);
  if (token.size() + w + 8 > 1023) return true;
  // Padding back on the same side must give the slot text again.
  const u64 fill = token.size() < w ? w - token.size() : 0;
  const u64 n = q - p;
  // Bites when the slot text is shorter than the width, which takes a slot cut as a generic run:
  // '12' at width 5 needs 3 blanks of fill, and 5 is not 2.
  if (token.size() + fill != n) return false;
  const char* text = reinterpret_cast<const char*>(s + p);
  for (u64 i = 0; i < fill; ++i) {
    if (text[f.align == 1 ? n - 1 - i : i] != ' ') return false;
  }
  return true;
}

// A canonical plain integer: 1..18 digits after an optional "-", without a
// leading zero unless the text is "0".
bool plain_integer(const u8* s, u64 n, i64& value) {
  const bool minus = n > 0 && s[0] == '-';
  const u8* d = s + (minus ? 1 : 0);
  const u64 digits = n - (minus ? 1 : 0);
  // '0' passes; '-0' and '007' do not, as the value alone would not bring their text back. The
  // length test comes first, so empty text is never read, and 18 digits always fit an i64.
  if (digits < 1 || digits > 18 || (d[0] == '0' && !(digits == 1 && !minus))) return false;
  u64 v = 0;
  for (u64 i = 0; i < digits; ++i) {
    if (!is_digit(d[i])) return false;
    v = v * 10 + (d[i] - '0');
  }
  value = minus ? -static_cast<i64>(v) : static_cast<i64>(v);
  return true;
}

// Reads a slot's value and accepts it only when it prints back to the same bytes. A format that
// prints 7 as '7' thus cannot take '007'. On failure the caller decides between an exception and
// rejecting the line.
bool take_value(const Fmt& f, const u8* s, u64 n, Cell& cell) {
  // Shortcut without a trial print. Text it declines, such as '-0', still gets the full path,
  // where the sign of zero can go into `neg`.
  if (f.type == 0 && f.width == 0 && f.plus == 0 && f.zero_pad == 0 && plain_integer(s, n, cell.value)) {
    return true;
  }
  if (n > kMaxValueText) return false;
  const char* text = reinterpret_cast<const char*>(s);
  i64 value;
  bool neg;
  if (!parse_val(f, text, n, value, neg)) return false;
  char buf[256];
  const char* end = render_value(f, value, neg, buf);
  if (static_cast<u64>(end - buf) != n || std::memcmp(buf, text, n) != 0) return false;
  cell.value = value;
  cell.neg = neg ? 1 : 0;
  return true;
}

}  // namespace

// Walks the parts from left to right with p as the end of the matched text. Each part either
// advances p or rejects the line, and p never passes len, so len - p cannot wrap. After a
// rejection the buffers hold a mix of filled slots and older content.
bool parse_row(const Cls& cls, const char* line, u64 len, mcvec<Cell>& cells,
               mcvec<std::string>& tokens, mcvec<std::string>& raws) {
  if (cls.parts.empty()) return len == 0;
  const u8* s = reinterpret_cast<const u8*>(line);
  u64 p = 0;
  size_t slot = 0;
  for (size_t i = 0; i < cls.parts.size(); ++i) {
    const Part& part = cls.parts[i];
    if (part.lit) {
      const u64 n = part.text.size();
      if (len - p < n || std::memcmp(s + p, part.text.data(), n) != 0) return false;
      p += n;
      continue;
    }
    Cell& cell = cells[slot];
    std::string& token = tokens[slot];
    std::string& raw = raws[slot];
    // The buffers are reused from line to line, so what the last line left must go first.
    cell = Cell{};
    token.clear();
    raw.clear();
    const Fmt& f = part.slot.fmt;
    u64 q;
    if (!slot_extent(cls, i, f, s, p, len, q)) return false;
    // Text slots have no exception path: a token that fails rejects the line even when the slot
    // allows exceptions.
    if (f.type == 2) {
      if (!take_token(f, s, p, q, token)) return false;
    } else if (!take_value(f, s + p, q - p, cell)) {
      if (f.exceptions == 0) return false;
      cell.exc = 1;
      raw.assign(line + p, line + q);
    }
    p = q;
    ++slot;
  }
  // Bytes left after the last part mean no match.
  return p == len;
}

}  // namespace tv

namespace m2 {

namespace {

// Type 5 at D decimals; D is a constant, so the divisions are by constants.
template <int D>
char* render_scaled_d(const tv::Fmt& f, i64 value, char* out) {
  constexpr u64 kScale = tv::P10T[D];
  if (value < 0) *out++ = '-';
  // Negating in unsigned arithmetic also works for the lowest i64, whose magnitude does not fit
  // the signed type.
  const u64 mag = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
  out = tv::w_u(out, mag / kScale, 1);
  if constexpr (D == 0) {
    return out;
  } else {
    u64 r = mag % kScale;
    char digits[D];
    for (int i = D - 1; i >= 0; --i, r /= 10) digits[i] = static_cast<char>('0' + r % 10);
    int s = D;
    while (s > 0 && digits[s - 1] == '0') --s;
    // Trailing zeros go, but not below min_decimals: 1500 at D = 3 has the digits '500', so s is 1
    // and the result '1.5', or '1.50' with min_decimals 2. At n = 0 the point goes too.
    const int n = std::min(std::max(s, f.min_decimals), D);
    if (n == 0) return out;
    *out++ = '.';
    std::memcpy(out, digits, static_cast<size_t>(n));
    return out + n;
  }
}

// Type 1 at D decimals without a width.
template <int D>
char* render_fixed_d(const tv::Fmt& f, i64 value, bool neg, char* out) {
  const u64 mag = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
  // `neg` supplies the sign of a negative zero, which `value` cannot carry.
  if (value < 0 || neg) {
    *out++ = '-';
  } else if (f.plus != 0) {
    *out++ = '+';
  }
  constexpr u64 kScale = tv::P10T[D];
  const u64 whole = mag / kScale;
  // Without lead_zero a zero whole part is left out: 5 at D = 2 prints '.05'.
  if (whole != 0 || f.lead_zero != 0) out = tv::w_u(out, whole, 1);
  *out++ = '.';
  u64 r = mag % kScale;
  for (int i = D - 1; i >= 0; --i, r /= 10) out[i] = static_cast<char>('0' + r % 10);
  return out + D;
}

// Turns the run-time d into a template constant: the fold tries each D in turn and stops at the
// match. A d outside the list would return null, so table_render checks the range first.
template <int... Ds>
char* scaled(int d, const tv::Fmt& f, i64 value, char* out, std::integer_sequence<int, Ds...>) {
  char* end = nullptr;
  (void)((d == Ds ? (end = render_scaled_d<Ds>(f, value, out), true) : false) || ...);
  return end;
}

// Here d is the decimals minus 1, because the sequence starts at 0 and render_fixed_d always
// prints a point with at least one digit.
template <int... Ds>
char* fixed(int d, const tv::Fmt& f, i64 value, bool neg, char* out, std::integer_sequence<int, Ds...>) {
  char* end = nullptr;
  (void)((d == Ds ? (end = render_fixed_d<Ds + 1>(f, value, neg, out), true) : false) || ...);
  return end;
}

}  // namespace

char* table_render(const tv::Fmt& f, i64 value, bool neg, char* out) {
  if (f.type == 0 && f.width == 0 && f.plus == 0 && f.zero_pad == 0) {
    if (value < 0 || neg) *out++ = '-';
    return tv::w_u(out, value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value), 1);
  }
  if (f.type == 5 && f.decimals >= 0 && f.decimals <= 6) {
    return scaled(f.decimals, f, value, out, std::make_integer_sequence<int, 7>{});
  }
  if (f.type == 1 && f.width == 0 && f.decimals >= 1 && f.decimals <= 6) {
    return fixed(f.decimals - 1, f, value, neg, out, std::make_integer_sequence<int, 6>{});
  }
  // Everything else, such as fixed widths of types 0 and 1 or more than 6 decimals, goes to the
  // general printer.
  return tv::render_value(f, value, neg, out);
}

}  // namespace m2
}  // namespace mc
