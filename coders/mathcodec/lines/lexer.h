// The line lexer of text discovery: a line (never holding its '\n') is cut
// into numbers, words, blank runs and one-byte marks, and the token kinds with
// the mark bytes form the line's shape key; lines with equal keys are
// candidates for one class. Markup and JSON-like lines are reduced to a
// skeleton in which every value is the byte 0x03. All of it is pure: no
// state, no failure, linear in the line length.
#pragma once

#include <string>
#include <string_view>

#include "coders/mathcodec/numerics/basics.h"

namespace mc::m2 {

// The bytes of a text, as the lexer's functions take them.
inline const u8* bytes(std::string_view s) { return reinterpret_cast<const u8*>(s.data()); }

// One token: `kind` 1 number (or the empty field of the delimiter pass,
// begin == end), 2 word, 3 blank run, 4 mark; [begin, end) in the line.
struct DTok {
  u32 kind = 0;
  u32 begin = 0;
  u32 end = 0;
  bool operator==(const DTok&) const = default;
};

// End of the number that starts at `pos` (an ISO date, with 'THH:MM:SSZ' a
// date-time, else a signed decimal), reading no byte at or past `end`;
// `pos` when none starts there.
u64 tok_num(const u8* s, u64 pos, u64 end);

// `s` has the length of `pattern` and matches it: '#' any digit, any other
// character itself.
bool is_shaped(std::string_view s, std::string_view pattern);
// Exactly 'DDDD-DD-DD' (no range check).
bool is_date_iso(std::string_view s);
// Exactly 'DDDD-DD-DD HH:MM'.
bool is_dt_spm(std::string_view s);
// The whole of `s` is '-'?, digits, and optionally '.' and digits; `frac`
// receives the fraction digit count whenever the integer digits are there.
bool m_dec(std::string_view s, u64& frac);

// The shape key of the tokens: 1, 2, 3 (one for a run of blank tokens) or
// 4 and the mark's byte per token.
void dkey(std::string_view line, const mcvec<DTok>& toks, std::string& key);

namespace dtx {

// Where one value of a markup or JSON-like line lies.
struct MSpan {
  u32 begin = 0;
  u32 end = 0;
  bool operator==(const MSpan&) const = default;
};

// A canonical decimal: '-'?, '0' or a digit 1-9 and digits, then optionally
// '.' and digits.
bool canon_num(std::string_view s);

// The tokens of a line, covering every byte once. `delim` >= 0 names the
// region's delimiter: it switches on the date-time and slash-date forms
// and the pass that puts an empty number token into every empty field.
void tokens_x(const u8* line, u64 len, int delim, mcvec<DTok>& out);

// The skeleton of a markup or JSON-like line into `skel` and, when `spans`
// is given, its value spans; false (skel a copy of the line, no spans)
// for any other line.
bool lex_line(const u8* line, u64 len, std::string& skel, mcvec<MSpan>* spans);

}  // namespace dtx
}  // namespace mc::m2
