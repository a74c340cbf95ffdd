// Templates for texts that are small structures of their own.
#include "coders/mathcodec/lines/text_shapes.h"

#include <unordered_map>

#include "coders/mathcodec/lines/format_inference.h"
#include "coders/mathcodec/lines/lexer.h"
#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

namespace {

constexpr u32 kNumber = 1;
constexpr u32 kWord = 2;
constexpr u32 kBlanks = 3;
constexpr u32 kMark = 4;
// Bounds the prefix length shape_template examines; longer texts are described by their first 32
// tokens at most.
constexpr u64 kMaxShapeTokens = 32;
constexpr u64 kShapeSeed = 0x243F6A8885A308D3;
// The widest fixed field a slot header may carry.
constexpr i32 kMaxSlotWidth = 64;

// ASCII only: each byte of a multi-byte UTF-8 character becomes a mark of its own.
bool letter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Cuts a text into tokens that cover every byte once, in order, so that columns can be put
// together again without gaps.
mcvec<DTok> column_tokens(std::string_view t) {
  const u8* s = bytes(t);
  const u64 n = t.size();
  mcvec<DTok> out;
  u64 i = 0;
  while (i < n) {
    const u64 b = i;
    u32 kind = kMark;
    // A sign belongs to the number only when a digit follows and no letter or digit precedes: 'x
    // -5' has the number '-5', while '3-4' is number, mark, number.
    const bool sign = (s[i] == '+' || s[i] == '-') && i + 1 < n && is_digit(s[i + 1]) &&
                      (i == 0 || !(letter(s[i - 1]) || is_digit(s[i - 1])));
    if (is_digit(s[i]) || sign) {
      kind = kNumber;
      i += sign ? 1 : 0;
      while (i < n && is_digit(s[i])) ++i;
      // The point needs a digit behind it, so '3.' is a number and a mark, and '1.2.3' splits into
      // '1.2', '.' and '3'.
      if (i + 1 < n && s[i] == '.' && is_digit(s[i + 1])) {
        ++i;
        while (i < n && is_digit(s[i])) ++i;
      }
    } else if (letter(s[i])) {
      kind = kWord;
      while (i < n && letter(s[i])) ++i;
    } else if (s[i] == ' ') {
      kind = kBlanks;
      while (i < n && s[i] == ' ') ++i;
    } else {
      ++i;
    }
    out.push_back({kind, static_cast<u32>(b), static_cast<u32>(i)});
  }
  return out;
}

// Marks count with their byte, other tokens by kind alone: ':' (58) gives 256 * 58 + 4 = 14852.
// The added 4 keeps mark keys apart from kinds 1 to 3.
u64 shape_token_key(std::string_view t, const DTok& tok) {
  return tok.kind == kMark ? 256 * static_cast<u64>(static_cast<u8>(t[tok.begin])) + 4 : tok.kind;
}

// Folds one more token key into a running signature. Order matters, so texts with the same
// sequence of keys get equal signatures, and one pass per token extends all prefixes.
u64 extend(u64 h, u64 v) {
  const u64 x = ((v + 0x9E3779B97F4A7C15ULL) ^ h) * 0xBF58476D1CE4E5B9ULL;
  return x ^ (x >> 31);
}

tv::Fmt shape_text_fmt() {
  tv::Fmt f;
  f.type = 2;
  f.align = 1;
  return f;
}

// The most common signature among the texts that take part, the first to
// reach the top count on ties; its count in `best`.
u64 top_signature(const mcvec<u64>& sig, const mcvec<u8>& part, u64& best) {
  std::unordered_map<u64, u64> counts;
  counts.reserve(sig.size() * 2 + 2);
  u64 top = 0;
  best = 0;
  for (u64 i = 0; i < sig.size(); ++i) {
    if (part[i] == 0) continue;
    const u64 c = ++counts[sig[i]];
    if (c > best) {
      best = c;
      top = sig[i];
    }
  }
  return top;
}

// Token j of every member.
mcvec<std::string_view> shape_column_of(const mcvec<std::string_view>& texts, const mcvec<mcvec<DTok>>& toks,
                                  const mcvec<u64>& members, u64 j) {
  mcvec<std::string_view> out;
  out.reserve(members.size());
  for (u64 i : members) {
    // Members must have more than j tokens; shape_template picks only texts that reach the shape's
    // length.
    const DTok& t = toks[i][j];
    out.push_back(texts[i].substr(t.begin, t.end - t.begin));
  }
  return out;
}

bool all_equal(const mcvec<std::string_view>& col) {
  for (std::string_view v : col) {
    if (v != col[0]) return false;
  }
  return true;
}

// The integer-dot-integer split of a number column, when both sides have
// an integer format.
bool point_split(const mcvec<std::string_view>& col, mcvec<tv::Part>& t) {
  mcvec<std::string_view> before;
  mcvec<std::string_view> after;
  for (std::string_view v : col) {
    const size_t dot = v.find('.');
    // Both sides need at least one byte, and signed numbers are refused, because the halves are to
    // be plain integers: '12.50' becomes '12' and '50'.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() || v[0] == '+' || v[0] == '-') {
      return false;
    }
    before.push_back(v.substr(0, dot));
    after.push_back(v.substr(dot + 1));
  }
  const tv::Fmt fi = span_fmt(before, 0.98);
  const tv::Fmt ff = span_fmt(after, 0.98);
  if (fi.type != 0 || ff.type != 0) return false;
  // Nothing is appended before both formats are known, so after a false `t` is unchanged and the
  // caller can add its own slot.
  tpl_slot(t, fi);
  tpl_lit(t, ".");
  tpl_slot(t, ff);
  return true;
}

// Every slot fits the widths a slot header may carry; a wider fixed
// column would give a program its own reader refuses.
bool widths_storable(const mcvec<tv::Part>& t) {
  for (const tv::Part& p : t) {
    if (!p.lit && (p.slot.fmt.width < 0 || p.slot.fmt.width > kMaxSlotWidth)) return false;
  }
  return true;
}

// Bytes [b, e) of every line, clipped at each line's end; a line shorter
// than b throws the substring's out-of-range exception.
mcvec<std::string_view> column_at(const mcvec<std::string_view>& lines, u64 b, u64 e) {
  mcvec<std::string_view> out;
  out.reserve(lines.size());
  for (std::string_view l : lines) out.push_back(l.substr(b, e - b));
  return out;
}

// Every line from byte b on; a line shorter than b throws as above.
mcvec<std::string_view> rests_at(const mcvec<std::string_view>& lines, u64 b) {
  mcvec<std::string_view> out;
  out.reserve(lines.size());
  for (std::string_view l : lines) out.push_back(l.substr(b));
  return out;
}

}  // namespace

// Finds the longest token prefix that at least 90% of the texts share, then turns each token
// column into a literal or a slot. An empty result means no usable template; `numeric` and `share`
// may already be set by then, so callers must look at the parts first.
mcvec<tv::Part> shape_template(const mcvec<std::string_view>& texts, u64 n, bool& numeric, double& share) {
  numeric = false;
  share = 0;
  mcvec<mcvec<DTok>> toks(n);
  u64 longest = 0;
  for (u64 i = 0; i < n; ++i) {
    toks[i] = column_tokens(texts[i]);
    longest = std::max<u64>(longest, toks[i].size());
  }
  // Covers n = 0 and all-empty texts, before anything is divided by n.
  if (longest == 0) return {};
  const u64 cap = std::min(longest, kMaxShapeTokens);
  const double need = 0.9 * static_cast<double>(n);
  mcvec<u64> sig(n, kShapeSeed);
  mcvec<u64> prev_sig = sig;
  mcvec<u8> part(n, 0);
  u64 prev_top = 0;
  u64 shape = 0;
  u64 k_shape = 0;
  bool exact = false;
  for (u64 k = 1; k <= cap; ++k) {
    prev_sig = sig;
    for (u64 i = 0; i < n; ++i) {
      // A text with fewer than k tokens drops out and its signature stays at its last value.
      part[i] = toks[i].size() >= k ? 1 : 0;
      if (part[i] != 0) sig[i] = extend(sig[i], shape_token_key(texts[i], toks[i][k - 1]));
    }
    u64 best = 0;
    const u64 top = top_signature(sig, part, best);
    if (static_cast<double>(best) < need) {
      if (k == 1) return {};
      // Token k broke the agreement, so the shape is the prefix of k - 1 tokens, and the
      // signatures must go back with it or no member would match.
      shape = prev_top;
      k_shape = k - 1;
      sig = prev_sig;
      break;
    }
    u64 exact_count = 0;
    // Counts texts that end right here. When they alone reach the 90%, the shape is the whole text
    // and needs no open tail.
    for (u64 i = 0; i < n; ++i) exact_count += toks[i].size() == k && sig[i] == top ? 1 : 0;
    if (static_cast<double>(exact_count) >= need) {
      shape = top;
      k_shape = k;
      exact = true;
      break;
    }
    if (k + 1 > cap) {
      shape = top;
      k_shape = k;
      break;
    }
    prev_top = top;
  }
  // A single shared leading token says too little when the texts go on differently.
  if (!exact && k_shape == 1) return {};
  mcvec<u64> members;
  for (u64 i = 0; i < n; ++i) {
    const bool fits = exact ? toks[i].size() == k_shape : toks[i].size() >= k_shape;
    if (fits && sig[i] == shape) members.push_back(i);
  }
  if (members.empty()) return {};

  mcvec<tv::Part> t;
  for (u64 j = 0; j < k_shape;) {
    const mcvec<std::string_view> col = shape_column_of(texts, toks, members, j);
    if (all_equal(col)) {
      tpl_lit(t, col[0]);
      ++j;
      continue;
    }
    const tv::Fmt f = span_fmt(col, 0.98);
    if (f.type != 2) {
      tpl_slot(t, f);
      numeric = true;
      ++j;
      continue;
    }
    if (toks[members[0]][j].kind == kNumber && point_split(col, t)) {
      numeric = true;
      ++j;
      continue;
    }
    tpl_slot(t, shape_text_fmt());
    // A text slot finds its end by the next literal, so it swallows all following columns up to
    // one that is equal in every member. That column becomes the literal; if there is none, the
    // slot takes the rest.
    u64 p = j + 1;
    while (p < k_shape && !all_equal(shape_column_of(texts, toks, members, p))) ++p;
    if (p >= k_shape) break;
    j = p;
  }
  // The shape was only a prefix: a text slot after a closing literal takes whatever the texts hold
  // beyond it.
  if (!exact && (t.empty() || t.back().lit)) tpl_slot(t, shape_text_fmt());
  bool any_slot = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].lit) continue;
    any_slot = true;
    // A text slot directly before another slot would run to the end of the line and leave that
    // slot nothing.
    if (t[i].slot.fmt.type == 2 && i + 1 < t.size() && !t[i + 1].lit) return {};
  }
  if (!any_slot) return {};
  // Measured over all texts, not just the members the template was built from; less than 85%
  // discards it.
  share = static_cast<double>(template_parses(t, texts, n)) / static_cast<double>(n);
  if (share < 0.85) return {};
  return t;
}

// Counts how many of the first n texts the template matches, by really parsing them. One set of
// buffers serves all texts, since parse_row clears each slot before filling it.
u64 template_parses(const mcvec<tv::Part>& t, const mcvec<std::string_view>& texts, u64 n) {
  const tv::Cls cls = tpl_cls(t);
  const size_t slots = static_cast<size_t>(cls.nslots) + 1;
  mcvec<tv::Cell> cells(slots);
  mcvec<std::string> tokens(slots);
  mcvec<std::string> raws(slots);
  u64 ok = 0;
  for (u64 i = 0; i < n; ++i) ok += tv::parse_row(cls, texts[i].data(), texts[i].size(), cells, tokens, raws) ? 1 : 0;
  return ok;
}

// Finds the cheapest division of bytes [a, b) into columns by dynamic programming: best[e] is the
// lowest cost of the first e bytes, from[e] the start of its last column. Cuts are relative to a
// and run from 0 to b - a; an empty range gives just {0}.
double split_dp(const mcvec<std::string_view>& texts, u64 a, u64 b, mcvec<u64>& cuts, double& whole) {
  cuts = {0};
  whole = 0;
  if (b <= a) return 0;
  const u64 len = b - a;
  const double n = static_cast<double>(texts.size());
  const auto cost = [&](u64 s, u64 e) {
    std::unordered_map<std::string_view, u64> counts;
    for (std::string_view t : texts) {
      const std::string_view rest = t.substr(a);
      // Texts that end early count with a clipped or empty value; one shorter than a throws from
      // substr above.
      ++counts[rest.substr(std::min<u64>(s, rest.size()), e - s)];
    }
    double sum = 0;
    for (const auto& [v, c] : counts) sum += static_cast<double>(c) * tv::lgq(c);
    const double entropy = (n * tv::lgq(texts.size()) - sum) / 65536.0;
    // Entropy of the column's values, plus 6 for each byte and one more per distinct value, plus
    // 64 per column. A constant column of 4 bytes has no entropy and costs 5 * 6 + 64 = 94, so
    // needless cuts do not pay.
    return entropy + static_cast<double>(e - s + 1) * 6.0 * static_cast<double>(counts.size()) + 64.0;
  };
  mcvec<double> best(len + 1, 1e300);
  mcvec<u64> from(len + 1, 0);
  best[0] = 0;
  // Tries every start for every end, and each cost call hashes all texts: a range of 20 bytes
  // takes 210 calls, so the range should stay short.
  for (u64 e = 1; e <= len; ++e) {
    for (u64 s = 0; s < e; ++s) {
      const double c = best[s] + cost(s, e);
      if (c < best[e]) {
        best[e] = c;
        from[e] = s;
      }
    }
  }
  mcvec<u64> back;
  // Follows the starts back from the end, which yields the cuts in reverse: 7, 4 becomes 0, 4, 7.
  for (u64 e = len; e > 0; e = from[e]) back.push_back(e);
  cuts.assign(back.rbegin(), back.rend());
  cuts.insert(cuts.begin(), 0);
  // The uncut cost, for comparison; the result never exceeds it, as s = 0 was among the choices.
  whole = cost(0, len);
  return best[len];
}

// Fits a template to lines whose fields keep their byte positions. The first line's tokens guide
// the walk and p is the end of the bytes already covered. There must be at least one line, and
// every line needs at least as many tokens as the first.
mcvec<tv::Part> fit_columnar(const mcvec<std::string_view>& lines, const mcvec<mcvec<DTok>>& toks) {
  const mcvec<DTok>& guide = toks[0];
  mcvec<tv::Part> t;
  u64 p = 0;
  for (size_t j = 0; j < guide.size(); ++j) {
    const DTok& g = guide[j];
    if (g.kind == kNumber) {
      // A column before it ran past this number's end: the lines do not
      // keep their byte positions.
      if (g.end < p) return {};
      // The column starts at p, which may lie inside the guide's number when a wider column before
      // it took its first bytes.
      tpl_span(t, column_at(lines, p, g.end), static_cast<int>(g.end - p));
      p = g.end;
      continue;
    }
    const u64 c = g.begin;
    if (p < c) tpl_span(t, column_at(lines, p, c), static_cast<int>(c - p));
    mcvec<std::string_view> own;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Token j of each line, but read from the guide's start c; a line whose token ends before c
      // contributes empty text, which then counts as a difference.
      const u64 end = toks[i][j].end;
      own.push_back(lines[i].substr(c, end > c ? end - c : 0));
    }
    if (all_equal(own)) {
      tpl_span(t, own, 0);
      p = c + own[0].size();
      continue;
    }
    if (j + 1 == guide.size()) {
      // The last token varies, so each line's whole rest goes into one part of width 0, whatever
      // the lengths.
      tpl_span(t, rests_at(lines, c), 0);
      return widths_storable(t) ? t : mcvec<tv::Part>{};
    }
    u64 e = guide[j + 1].begin;
    if (guide[j + 1].kind == kNumber) {
      e = 0;
      // Before a number the column is widened to the longest token j of any line, so that no
      // line's word is cut; the number's column then begins after it.
      for (const mcvec<DTok>& line_toks : toks) e = std::max<u64>(e, line_toks[j].end);
    }
    tpl_span(t, column_at(lines, c, e), static_cast<int>(e - c));
    p = e;
  }
  mcvec<std::string_view> tails;
  // Lines may go on past the guide's last token; those that end at or before p add an empty tail.
  // When all tails are empty, tpl_lit appends nothing.
  for (std::string_view l : lines) tails.push_back(l.size() > p ? l.substr(p) : std::string_view());
  if (all_equal(tails)) {
    tpl_lit(t, tails[0]);
  } else {
    tpl_span(t, tails, 0);
  }
  return widths_storable(t) ? t : mcvec<tv::Part>{};
}

}  // namespace mc::m2::dtx
