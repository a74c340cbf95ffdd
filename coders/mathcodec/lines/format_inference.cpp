// Value formats chosen from sample texts, and the line sampler of text discovery.
#include "coders/mathcodec/lines/format_inference.h"

#include <algorithm>
#include <cstring>

#include "coders/mathcodec/lines/lexer.h"

namespace mc::m2 {

namespace {

using SampleTexts = mcvec<std::string_view>;

// Guesses a value format from sample texts and then tests the guess by parsing and printing the
// samples. infer_fmt walks from the strictest forms (dates, integers, fixed decimals) to looser
// ones and ends at text, type 2, which the other choosers read as "no number format fits".
// fit_slot_fmt, fields_fmt and span_fmt build on it, each with its own tolerance for samples that
// do not print back. pick_sample stands apart: it picks whole lines of a region without copying
// them, so its views live only as long as the region's bytes.
tv::Fmt text_fmt(int width, int pad) {
  tv::Fmt f;
  f.type = 2;
  f.width = width;
  f.align = pad;
  f.lead_zero = 1;
  return f;
}

// Strips spaces only, not tabs, and returns a view into the same bytes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

template <class Pred>
bool all_of(const SampleTexts& s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

template <class Pred>
u64 count_of(const SampleTexts& s, Pred pred) {
  return static_cast<u64>(std::count_if(s.begin(), s.end(), pred));
}

bool any_plus(const SampleTexts& s) {
  return std::any_of(s.begin(), s.end(), [](std::string_view t) { return !t.empty() && t[0] == '+'; });
}

// Offset past an optional sign.
size_t sign_len(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0; }

// A sign alone is not a number: "-5" passes, "-" and the empty text do not.
bool signed_int(std::string_view s) {
  const size_t p = sign_len(s);
  return s.size() > p && std::all_of(s.begin() + p, s.end(), is_digit);
}

// Fraction digits of '[+-]?digits*.digits+', or -1 for any other text.
int fixed_frac(std::string_view s) {
  const size_t p = sign_len(s);
  const size_t dot = s.find('.', p);
  if (dot == std::string_view::npos || dot + 1 >= s.size()) return -1;
  if (!std::all_of(s.begin() + p, s.begin() + dot, is_digit)) return -1;
  if (!std::all_of(s.begin() + dot + 1, s.end(), is_digit)) return -1;
  // For "12.50" the dot is at 2, so 5 - 2 - 1 gives 2. ".5" gives 1, as the integer part may be
  // empty, while "5." was refused above.
  return static_cast<int>(s.size() - dot - 1);
}

bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Rule 4: a date or date-time form every sample has.
bool date_fmt(const SampleTexts& t, tv::Fmt& f) {
  const auto every = [&](std::string_view pattern) {
    return all_of(t, [&](std::string_view s) { return is_shaped(s, pattern); });
  };
  static constexpr struct {
    const char* pattern;
    int type;
    int style;
  } kForms[] = {{"####-##-##", 6, 0},
                {"####-##-##T##:##:##Z", 7, 0},
                {"##/##/####", 6, 1},
                {"####-##-## ##:##", 7, 2},
                {"####-##-## ##:##:##", 7, 3}};
  // A pattern must match the sample's whole length, so at most one form can fit and the order of
  // the table does not matter.
  for (const auto& form : kForms) {
    if (!every(form.pattern)) continue;
    f.type = form.type;
    f.style = form.style;
    f.lead_zero = 1;
    return true;
  }
  return false;
}

// Rule 7: scaled decimals below ten fraction digits, binary floats above.
bool scaled_or_float(const SampleTexts& t, tv::Fmt& f) {
  // `hi` and `lo` become the largest and smallest count of fraction digits; one sample that is no
  // plain decimal ends the rule.
  u64 hi = 0;
  u64 lo = ~u64{0};
  for (std::string_view s : t) {
    u64 frac = 0;
    if (!m_dec(s, frac)) return false;
    hi = std::max(hi, frac);
    lo = std::min(lo, frac);
  }
  if (hi == 0) return false;
  if (hi < 10) {
    // Samples "1.5" and "2.25" give 2 decimals with a minimum of 1. If too few print back that
    // way, the minimum drops to 0 for a second try. `f` is assigned only on success.
    tv::Fmt g;
    g.type = 5;
    g.decimals = static_cast<int>(hi);
    g.min_decimals = static_cast<int>(lo);
    g.lead_zero = 1;
    if (fmt_mostly(g, t)) return f = g, true;
    g.min_decimals = 0;
    if (fmt_mostly(g, t)) return f = g, true;
    return false;
  }
  // Float formats are tried only when each sample has a digit on both sides of a dot, so one plain
  // integer among them rules floats out.
  const bool both_sides = all_of(t, [](std::string_view s) {
    const size_t dot = s.find('.');
    return dot != std::string_view::npos && dot > sign_len(s) && dot + 1 < s.size();
  });
  if (!both_sides) return false;
  // The narrower float is tried first and wins when 98 % of the samples survive it.
  for (int bits : {32, 64}) {
    tv::Fmt g;
    g.type = 4;
    g.float_bits = bits;
    if (fmt_mostly(g, t)) return f = g, true;
  }
  return false;
}

// Counts over every sample, while `fmt_mostly` stops at 4000.
u64 rt_failures(const tv::Fmt& f, const SampleTexts& samples) {
  return count_of(samples, [&](std::string_view s) { return !fmt_rt(f, s); });
}

}  // namespace

tv::Fmt infer_fmt(const SampleTexts& samples, int width) {
  const u64 n = samples.size();
  int pad = 1;
  if (width > 0) {
    // The side with more blanks tells the alignment: mostly trailing blanks, or a tie, give 1,
    // mostly leading blanks give 0.
    const u64 lead = count_of(samples, [](std::string_view s) { return !s.empty() && s.front() == ' '; });
    const u64 trail = count_of(samples, [](std::string_view s) { return !s.empty() && s.back() == ' '; });
    pad = trail >= lead ? 1 : 0;
  }
  // Missing values: a column of numbers with some empty fields keeps its
  // number format and codes the empty ones as exceptions.
  if (width == 0 && n >= 64) {
    SampleTexts rest;
    for (std::string_view s : samples) {
      if (!s.empty() && s != ".") rest.push_back(s);
    }
    // At most a quarter may be missing: of 100 samples, 80 filled ones pass since 320 >= 300. The
    // recursion goes one level deep, because `rest` has no missing values left and fails the first
    // test.
    if (rest.size() < n && 4 * rest.size() >= 3 * n) {
      tv::Fmt f = infer_fmt(rest, 0);
      if (f.type != 2) f.exceptions = 1;
      return f;
    }
  }
  SampleTexts t;
  t.reserve(n);
  bool changed = false;
  for (std::string_view s : samples) {
    t.push_back(trim(s));
    changed |= t.back().size() != s.size();
  }
  // One empty or blank sample is enough for text. Past this line `t[0]` exists and every trimmed
  // text has a first byte, which the rules below rely on.
  if (n == 0 || !all_of(t, [](std::string_view s) { return !s.empty(); })) return text_fmt(width, pad);
  // Rules that have no place for padding run only on texts that are neither fixed-width nor
  // changed by the trim.
  const bool exact = width == 0 && !changed;
  tv::Fmt f;
  if (exact && date_fmt(t, f)) return f;
  if (all_of(t, signed_int)) {
    // "007" and "-05" count as having leading zeros, a lone "0" does not.
    const bool lead_zeros = std::any_of(t.begin(), t.end(), [](std::string_view s) {
      const size_t p = sign_len(s);
      return s.size() > p + 1 && s[p] == '0';
    });
    f.width = width;
    f.plus = any_plus(t) ? 1 : 0;
    f.lead_zero = 1;
    if (!lead_zeros) return width == 0 && changed ? text_fmt(width, pad) : f;
    // Leading zeros survive only if one width explains them: "0042" and "0137" in a 4-byte field
    // are zero-padded. Mixed lengths, or no fixed width, go to text.
    const bool same_len = all_of(t, [&](std::string_view s) { return s.size() == t[0].size(); });
    const bool full_width =
        all_of(samples, [&](std::string_view s) { return s.size() == static_cast<size_t>(width); });
    if (same_len && full_width && width > 0) {
      f.zero_pad = 1;
      return f;
    }
    return text_fmt(width, pad);
  }
  const int frac = fixed_frac(t[0]);
  // The first sample sets the fraction length and all others must share it; mixed lengths are left
  // to the scaled rule.
  if (frac >= 0 && all_of(t, [&](std::string_view s) { return fixed_frac(s) == frac; })) {
    f.type = 1;
    f.decimals = frac;
    f.width = width;
    f.plus = any_plus(t) ? 1 : 0;
    // Majority vote between "0.5" and ".5" styles: with 3 of 5 samples showing an integer digit, 6
    // >= 5 sets the flag.
    const u64 with_int = count_of(t, [](std::string_view s) { return s[sign_len(s)] != '.'; });
    f.lead_zero = 2 * with_int >= n ? 1 : 0;
    // "-0.00" scales to plain zero, which has no sign as an integer, so the format must note that
    // such values occur.
    const bool neg_zero = std::any_of(t.begin(), t.end(), [](std::string_view s) {
      return s[0] == '-' && std::all_of(s.begin() + 1, s.end(), [](char c) { return c == '0' || c == '.'; });
    });
    f.neg_zero = neg_zero ? 1 : 0;
    return f;
  }
  if (exact && scaled_or_float(t, f)) return f;
  const size_t hex_len = t[0].size();
  // All samples share one length because the format holds a single width, and 16 hex digits fill
  // the 64 bits of a value.
  const bool hex = hex_len >= 8 && hex_len <= 16 &&
                   all_of(t, [&](std::string_view s) {
                     return s.size() == hex_len && std::all_of(s.begin(), s.end(), is_lower_hex);
                   }) &&
                   std::any_of(t.begin(), t.end(), [](std::string_view s) {
                     return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'f'; });
                   });
  if (hex) {
    f.type = 3;
    f.width = width > 0 ? width : static_cast<int>(hex_len);
    f.zero_pad = 1;
    f.lead_zero = 1;
    return f;
  }
  return text_fmt(width, pad);
}

bool fmt_rt(const tv::Fmt& f, std::string_view s) {
  // Bounds the text before it is parsed and printed into the fixed buffer below.
  if (s.size() > tv::kMaxValueText) return false;
  i64 value = 0;
  bool neg = false;
  if (!tv::parse_val(f, s.data(), s.size(), value, neg)) return false;
  char buf[256];
  const char* end = tv::render_value(f, value, neg, buf);
  // Parsing alone is not enough: a text that the format would print in another spelling fails
  // here.
  return static_cast<size_t>(end - buf) == s.size() && std::memcmp(buf, s.data(), s.size()) == 0;
}

bool fmt_mostly(const tv::Fmt& f, const SampleTexts& samples) {
  if (samples.empty()) return true;
  const size_t m = std::min<size_t>(samples.size(), 4000);
  u64 pass = 0;
  for (size_t i = 0; i < m; ++i) pass += fmt_rt(f, samples.data()[i]) ? 1 : 0;
  // With 40 samples the bar is 39.2, so a single failure already rejects the format.
  return static_cast<double>(pass) >= 0.98 * static_cast<double>(m);
}

tv::Fmt fit_slot_fmt(const SampleTexts& samples, int width) {
  const tv::Fmt f = infer_fmt(samples, width);
  if (f.type == 2) return f;
  // Of 30 samples up to 7 may fail when exceptions are allowed, but none otherwise, since 0.6 is
  // the limit.
  const double share = f.exceptions != 0 ? 0.25 : 0.02;
  const double n = static_cast<double>(samples.size());
  if (static_cast<double>(rt_failures(f, samples)) > n * share) return text_fmt(width, 1);
  return f;
}

namespace dtx {

tv::Fmt fields_fmt(const SampleTexts& samples) {
  const tv::Fmt f = fit_slot_fmt(samples, 0);
  if (f.type != 2) return f;
  const u64 n = samples.size();
  // Second chance for a number column with stray texts: the format is inferred from the canonical
  // numbers alone. `c < n` skips the case where all are canonical, as that set has just been
  // judged.
  if (n >= 16) {
    SampleTexts canon;
    for (std::string_view s : samples) {
      if (canon_num(s)) canon.push_back(s);
    }
    const u64 c = canon.size();
    if (static_cast<double>(c) >= 0.85 * static_cast<double>(n) && c < n) {
      tv::Fmt g = infer_fmt(canon, 0);
      // Failures are counted over all samples, so the stray texts use up part of the 15 %. With 18
      // numbers among 20 samples, 2 strays leave room for one more failure.
      if (g.type != 2 && static_cast<double>(rt_failures(g, samples)) <= 0.15 * static_cast<double>(n)) {
        g.exceptions = 1;
        return g;
      }
    }
  }
  return text_fmt(0, 1);
}

tv::Fmt span_fmt(const SampleTexts& samples, double share) {
  const u64 n = samples.size();
  if (n == 0) return text_fmt(0, 1);
  mcvec<tv::Fmt> cands;
  // Candidates are tested in the order they are pushed, so earlier ones are preferred, not the one
  // with the highest pass count.
  cands.push_back(infer_fmt(samples, 0));
  const size_t len = samples[0].size();
  if (len >= 1 && len <= 24 && all_of(samples, [&](std::string_view s) { return s.size() == len; })) {
    cands.push_back(infer_fmt(samples, static_cast<int>(len)));
  }
  u64 hi = 0;
  u64 lo = ~u64{0};
  // The scan stops at the first sample that is no decimal, so `hi` and `lo` are complete only when
  // this is true.
  const bool decimals = all_of(samples, [&](std::string_view s) {
    u64 frac = 0;
    if (!m_dec(s, frac)) return false;
    hi = std::max(hi, frac);
    lo = std::min(lo, frac);
    return true;
  });
  if (decimals && hi >= 1 && hi <= 12) {
    tv::Fmt g;
    g.type = 5;
    g.decimals = static_cast<int>(hi);
    g.lead_zero = 1;
    g.min_decimals = static_cast<int>(lo);
    cands.push_back(g);
    g.min_decimals = 0;
    cands.push_back(g);
  }
  SampleTexts canon;
  for (std::string_view s : samples) {
    if (canon_num(s)) canon.push_back(s);
  }
  if (canon.size() >= 16 && static_cast<double>(canon.size()) >= share * static_cast<double>(n)) {
    cands.push_back(fields_fmt(canon));
  }
  for (tv::Fmt g : cands) {
    if (g.type == 2 || (g.type == 4 && g.float_bits == 64)) continue;
    // The flag is cleared on the returned format too; `share` alone decides how many misfits are
    // accepted.
    g.exceptions = 0;
    const u64 pass = n - rt_failures(g, samples);
    if (static_cast<double>(pass) >= share * static_cast<double>(n)) return g;
  }
  return text_fmt(0, 1);
}

bool pick_sample(const u8* data, u64 len, SampleTexts& lines, u64* nl) {
  constexpr u64 kAll = 600;
  u64 count = 0;
  // Counting stops at 601, which is enough to tell a small region from a large one, so 601 means
  // "more than 600".
  for (u64 i = 0; i < len && count <= kAll; ++i) count += data[i] == '\n' ? 1 : 0;
  *nl = count;
  if (count < 65) return false;
  u64 a = len;
  while (a > 0 && data[a - 1] != '\n') --a;  // past the last line feed
  // Needs `s < a`. As the byte before `a` is a line feed, the search always finds one.
  const auto line_end = [&](u64 s) {
    const void* lf = std::memchr(data + s, '\n', a - s);
    return static_cast<u64>(static_cast<const u8*>(lf) - data);
  };
  const auto view = [&](u64 s, u64 e) {
    return std::string_view(reinterpret_cast<const char*>(data + s), e - s);
  };
  if (count <= kAll) {
    for (u64 s = 0; s < a;) {
      const u64 e = line_end(s);
      lines.push_back(view(s, e));
      s = e + 1;
    }
    return true;
  }
  // Fifteen windows spread over the region, each of whole lines, none
  // taking a line an earlier window took.
  constexpr u64 kWindows = 15;
  constexpr u64 kWindowLines = 40;
  constexpr u64 kWindowBytes = 6666;
  u64 taken_end = 0;
  for (u64 j = 0; j < kWindows; ++j) {
    // Aims at the middle of the j-th of 15 equal parts: for `a` = 3000 the targets are 100, 300,
    // up to 2900. The 128-bit product cannot overflow.
    const u64 q = static_cast<u64>((static_cast<unsigned __int128>(2 * j + 1) * a) / (2 * kWindows));
    u64 s = 0;
    if (q > 1) {
      s = q - 1;
      while (s > 0 && data[s - 1] != '\n') --s;
    }
    u64 bytes = 0;
    for (u64 k = 0; k < kWindowLines && s < a && s >= taken_end; ++k) {
      const u64 e = line_end(s);
      // The first line of a window is taken whatever its length, so one huge line cannot leave the
      // window empty.
      if (k > 0 && bytes + (e - s) > kWindowBytes) break;
      lines.push_back(view(s, e));
      bytes += e - s + 1;
      s = e + 1;
    }
    // A window that began inside taken lines adds nothing and has a smaller `s`; the maximum keeps
    // the mark from moving back.
    taken_end = std::max(taken_end, s);
  }
  return true;
}

}  // namespace dtx
}  // namespace mc::m2
