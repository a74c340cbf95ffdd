// The line lexer of text discovery and the shape keys of lines.
#include "coders/mathcodec/lines/lexer.h"

namespace mc::m2 {

namespace {

// Reduces lines to comparable shapes in two ways. tokens_x cuts a line into numbers and dates (1),
// words (2), blank runs (3) and single other bytes (4), from which dkey builds a key. lex_line
// instead handles JSON and markup, copying the structure into a skeleton, putting \x03 for each
// value and reporting where the values lie. Matchers that return an offset give back their start
// position when nothing fits, so callers test for progress. Number and date tests on whole texts
// sit alongside.
bool alpha(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// The bytes at `s` follow `pattern`: '#' stands for any digit, every other
// byte for itself. The caller makes sure the bytes are there.
bool lex_shaped(const u8* s, std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char want = pattern[i];
    if (want == '#' ? !is_digit(s[i]) : s[i] != static_cast<u8>(want)) return false;
  }
  return true;
}

u64 digits_from(const u8* s, u64 p, u64 end) {
  while (p < end && is_digit(s[p])) ++p;
  return p;
}

// A date-time 'DDDD-DD-DD HH:MM' or 'DDDD-DD-DD HH:MM:SS' at `pos` that no
// digit or ':' continues; `pos` when neither fits.
u64 date_time_at(const u8* s, u64 pos, u64 len) {
  // The length test must come first, because `lex_shaped` does not check bounds.
  if (len - pos < 16 || !lex_shaped(s + pos, "####-##-## ##:##")) return pos;
  const auto ends_at = [&](u64 q) { return q == len || !(is_digit(s[q]) || s[q] == ':'); };
  // Once seconds are present they decide: "2024-01-02 10:30:451" is refused outright and not cut
  // back to the 16-byte form.
  if (len - pos >= 19 && lex_shaped(s + pos + 16, ":##")) return ends_at(pos + 19) ? pos + 19 : pos;
  return ends_at(pos + 16) ? pos + 16 : pos;
}

// A slash date 'DD/DD/DDDD' at `pos` that no digit or '/' touches.
u64 slash_date_at(const u8* s, u64 pos, u64 len) {
  const auto joins = [](u8 c) { return is_digit(c) || c == '/'; };
  if (len - pos < 10) return pos;
  // Looking back as well as ahead keeps a date from being cut out of a longer run of digits and
  // slashes.
  if (pos > 0 && joins(s[pos - 1])) return pos;
  if (!lex_shaped(s + pos, "##/##/####")) return pos;
  if (pos + 10 < len && joins(s[pos + 10])) return pos;
  return pos + 10;
}

// Rewrites the tokens so that every empty delimited field holds an empty
// number token.
void delimiter_pass(u64 len, u8 delim, const u8* line, mcvec<DTok>& toks) {
  mcvec<DTok> out;
  out.reserve(toks.size() + 4);
  const auto is_delim = [&](const DTok& t) { return t.kind == 4 && line[t.begin] == delim; };
  // True until the current field shows something other than blanks. For "a,,b" the second comma
  // meets it still set, so an empty token at offset 2 goes in before that comma, and lines with
  // and without the value get equal token kinds.
  bool field_start = true;
  for (size_t i = 0; i < toks.size(); ++i) {
    const DTok& t = toks.data()[i];
    if (is_delim(t)) {
      if (field_start) out.push_back({1, t.begin, t.begin});
      out.push_back(t);
      field_start = true;
    } else if (t.kind == 4 && line[t.begin] == '\r' && t.end == len && i > 0 &&
               is_delim(toks.data()[i - 1])) {
      // In "a,\r" the empty field belongs before the carriage return, not after it.
      out.push_back({1, t.begin, t.begin});
      out.push_back(t);
      field_start = false;
    } else {
      out.push_back(t);
      // Blanks do not fill a field: one holding only spaces keeps its blank token and gets the
      // empty number after it.
      if (t.kind != 3) field_start = false;
    }
  }
  // A delimiter at the very end opens one more field, which is empty and sits at `len`.
  if (!out.empty() && is_delim(out.back())) {
    out.push_back({1, static_cast<u32>(len), static_cast<u32>(len)});
  }
  toks.swap(out);
}

bool json_punct(u8 c) {
  return c <= 0x20 || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

void add_span(mcvec<dtx::MSpan>* spans, u64 b, u64 e) {
  if (spans != nullptr) spans->push_back({static_cast<u32>(b), static_cast<u32>(e)});
}

void lex_json(const u8* s, u64 len, std::string& skel, mcvec<dtx::MSpan>* spans) {
  u64 i = 0;
  while (i < len) {
    const u8 c = s[i];
    if (json_punct(c)) {
      skel.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '"') {
      u64 j = i + 1;
      while (j < len && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // An escape at the end can carry `j` past `len`, which this test also covers. Spans found
      // earlier in the line stay valid.
      if (j >= len) {  // the string runs past the line: keep the rest as it is
        skel.append(reinterpret_cast<const char*>(s + i), len - i);
        return;
      }
      u64 k = j + 1;
      while (k < len && s[k] == ' ') ++k;
      // A string followed by a colon is a key and stays in the skeleton, so lines with different
      // keys get different skeletons.
      if (k < len && s[k] == ':') {
        skel.append(reinterpret_cast<const char*>(s + i), j + 1 - i);
      } else {
        // The quotes stay outside the span: {"a": "xy"} becomes {"a": "\x03"} with span 7 to 9.
        skel.append("\"\x03\"");
        add_span(spans, i + 1, j);
      }
      i = j + 1;
    } else {
      u64 j = i;
      while (j < len && !json_punct(s[j]) && s[j] != '"') ++j;
      // Bare values such as 12 or true are replaced whole. The run holds at least the current
      // byte, so the loop moves on.
      skel.push_back('\x03');
      add_span(spans, i, j);
      i = j;
    }
  }
}

// Offset of the first `needle` at or after `from`, or `len`.
u64 find(const u8* s, u64 from, u64 len, std::string_view needle) {
  if (len < needle.size()) return len;
  for (u64 i = from; i + needle.size() <= len; ++i) {
    if (lex_shaped(s + i, needle)) return i;
  }
  return len;
}

bool lex_markup(const u8* s, u64 len, std::string& skel, mcvec<dtx::MSpan>* spans) {
  u64 i = 0;
  while (i < len) {
    if (s[i] == '<') {
      u64 close = len;
      // Comments and CDATA are matched before plain tags because they may contain '>' themselves.
      // `close` is the offset of the final '>', hence the added 2.
      if (len - i >= 4 && lex_shaped(s + i, "<!--")) {
        const u64 at = find(s, i + 3, len, "-->");
        if (at < len) close = at + 2;
      } else if (len - i >= 9 && lex_shaped(s + i, "<![CDATA[")) {
        const u64 at = find(s, i + 8, len, "]]>");
        if (at < len) close = at + 2;
      } else {
        close = find(s, i + 1, len, ">");
      }
      // An unclosed tag gives up on the whole line; the caller discards what has been built so
      // far.
      if (close >= len) return false;
      skel.append(reinterpret_cast<const char*>(s + i), close + 1 - i);
      i = close + 1;
    } else {
      u64 j = i;
      bool visible = false;
      for (; j < len && s[j] != '<'; ++j) visible |= s[j] > 0x20;
      // Text with a visible byte becomes one value, its outer blanks included: "<b>hi</b>" gives
      // span 3 to 5. Blank text is copied, so indentation stays part of the shape.
      if (visible) {
        skel.push_back('\x03');
        add_span(spans, i, j);
      } else {
        skel.append(reinterpret_cast<const char*>(s + i), j - i);
      }
      i = j;
    }
  }
  return true;
}

}  // namespace

u64 tok_num(const u8* s, u64 pos, u64 end) {
  if (pos >= end) return pos;
  // Dates go first, as the number rule would stop at "2024" in "2024-01-02". The longer form adds
  // 10 more bytes.
  if (end - pos >= 10 && lex_shaped(s + pos, "####-##-##")) {
    return end - pos >= 20 && lex_shaped(s + pos + 10, "T##:##:##Z") ? pos + 20 : pos + 10;
  }
  u64 p = pos;
  if (s[p] == '+' || s[p] == '-') ++p;
  const u64 int_end = digits_from(s, p, end);
  u64 q = int_end;
  // A dot counts only with a digit behind it: "12." ends after 12, while ".5" is a number.
  if (q + 1 < end && s[q] == '.' && is_digit(s[q + 1])) q = digits_from(s, q + 1, end);
  // A sign alone has moved `p` but not found a digit, so it is no number.
  return q > p ? q : pos;
}

bool is_shaped(std::string_view s, std::string_view pattern) {
  return s.size() == pattern.size() && lex_shaped(bytes(s), pattern);
}

bool is_date_iso(std::string_view s) { return is_shaped(s, "####-##-##"); }

bool is_dt_spm(std::string_view s) { return is_shaped(s, "####-##-## ##:##"); }

bool m_dec(std::string_view s, u64& frac) {
  const u8* b = bytes(s);
  const u64 n = s.size();
  u64 p = n > 0 && b[0] == '-' ? 1 : 0;
  const u64 int_end = digits_from(b, p, n);
  // Stricter than `tok_num`: the integer part must be there and '+' is refused, but leading zeros
  // pass.
  if (int_end == p) return false;
  frac = 0;
  if (int_end == n) return true;
  if (b[int_end] != '.') return false;
  const u64 frac_end = digits_from(b, int_end + 1, n);
  // In "1.25" the integer part ends at 1 and the fraction at 4, which gives 2 digits. Use `frac`
  // only when the result is true.
  frac = frac_end - int_end - 1;
  return frac > 0 && frac_end == n;
}

void dkey(std::string_view line, const mcvec<DTok>& toks, std::string& key) {
  key.clear();
  u32 prev = 0;
  // "ab 12," gives the kinds 2, 3, 1 and then \x04 with the comma itself. Words and numbers lose
  // their text, punctuation keeps it, and adjoining blank tokens count once.
  for (const DTok& t : toks) {
    if (t.kind == 4) {
      key.push_back('\x04');
      key.push_back(line[t.begin]);
    } else if (t.kind != 3 || prev != 3) {
      key.push_back(static_cast<char>(t.kind));
    }
    prev = t.kind;
  }
}

namespace dtx {

bool canon_num(std::string_view s) {
  const u8* b = bytes(s);
  const u64 n = s.size();
  u64 p = n > 0 && b[0] == '-' ? 1 : 0;
  if (p >= n || !is_digit(b[p])) return false;
  // A leading zero must be the whole integer part, so "0.5" passes and "007" does not.
  p = b[p] == '0' ? p + 1 : digits_from(b, p, n);
  if (p == n) return true;
  if (b[p] != '.') return false;
  const u64 e = digits_from(b, p + 1, n);
  return e > p + 1 && e == n;
}

void tokens_x(const u8* line, u64 len, int delim, mcvec<DTok>& out) {
  out.clear();
  bool has_delim = false;
  u64 i = 0;
  while (i < len) {
    const u8 c = line[i];
    u64 j = i + 1;
    u32 kind = 4;
    if (alpha(c)) {
      while (j < len && (alpha(line[j]) || is_digit(line[j]))) ++j;
      kind = 2;
    } else if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      u64 e = i;
      // Without a delimiter these two date forms are not looked for. They come before `tok_num`,
      // which would take only the date of a date-time.
      if (delim >= 0) {
        e = date_time_at(line, i, len);
        if (e == i) e = slash_date_at(line, i, len);
      }
      if (e == i) e = tok_num(line, i, len);
      if (e > i) {
        j = e;
        kind = 1;
      }
    } else if (c == ' ') {
      while (j < len && line[j] == ' ') ++j;
      kind = 3;
    }
    // The rewrite runs only when the delimiter occurs as a token; otherwise an empty-field pass
    // has nothing to separate.
    if (kind == 4 && delim >= 0 && c == static_cast<u8>(delim)) has_delim = true;
    out.push_back({kind, static_cast<u32>(i), static_cast<u32>(j)});
    // `j` is above `i` in every branch, so the loop ends and the tokens cover the line without
    // gaps before any rewrite.
    i = j;
  }
  if (has_delim) delimiter_pass(len, static_cast<u8>(delim), line, out);
}

bool lex_line(const u8* line, u64 len, std::string& skel, mcvec<MSpan>* spans) {
  skel.clear();
  if (spans != nullptr) spans->clear();
  u64 first = 0;
  while (first < len && line[first] <= 0x20) ++first;
  const u8 lead = first < len ? line[first] : 0;
  bool lexed = false;
  if (lead == '{' || lead == '[') {
    lex_json(line, len, skel, spans);
    lexed = true;
  } else if (lead == '<') {
    lexed = lex_markup(line, len, skel, spans);
  }
  if (!lexed) {
    skel.assign(reinterpret_cast<const char*>(line), len);
    // Markup may have recorded spans before it met an unclosed tag; they no longer match a
    // skeleton that is the plain line.
    if (spans != nullptr) spans->clear();
  }
  return lexed;
}

}  // namespace dtx
}  // namespace mc::m2
