// Table discovery's first steps: whether a segment is a delimited table (a
// header line, then rows of fields under one delimiter, optionally quoted,
// ending with LF or CR LF), the row sample the column templates are tried
// on, and the frame of the fixed table classes over the column templates.
#pragma once

#include "coders/mathcodec/regions/table.h"

namespace mc::m2::dtx {

// What detection found. The caller starts from the defaults.
struct TDet {
  int delim = ',';
  int quote = '"';  // 0: fields are never quoted
  bool crlf = false;
  u64 cols = 0;     // modal field count of the sampled rows
  u64 head = 0;     // the first line with its LF: the header, never sampled
  double share = 0;  // share of the sampled rows with exactly `cols` fields
};

// The field count of the row at `pos`, or 0 when the row is malformed (an
// unclosed quote, a stray byte after a closing quote, a bare LF in CR LF
// mode). On success `end` is just past the row's line end, or n when the
// data ends inside the row.
u64 table_count(const u8* data, u64 n, u64 pos, int delim, int quote, bool crlf, u64& end);

// Whether the segment is a table; fills `det` (`head` as soon as a first
// line is found, even on false).
bool table_detect(const u8* data, u64 n, TDet& det);

// Replaces `sample` with up to about `max_rows` whole rows of the body
// taken from nine windows, each range ended by an LF; the body itself
// (`whole` set) when the ranges cover 80 % of it.
void table_sample(const u8* body, u64 len, const TDet& det, u64 max_rows, mcvec<u8>& sample, bool& whole);

// The format of a text column: a token, its two token switches on.
tv::Fmt col_text();

// The template of a column from its cell texts (in row order): one integer
// slot, one slot of an inferred format, one float slot with print modes, a
// template of the texts' shape, a fixed-width layout, or one text slot,
// the first test that succeeds deciding. Never empty; `debug` prints the
// choice to standard error under `name`.
mcvec<tv::Part> col_template(const mcvec<std::string>& cells, bool debug, const char* name);

// Replaces the frame of `tf` (whose `cols` is set) with the table classes:
// "L0" two integer slots, "L1" one integer slot per column, "L2" a text
// slot, then class 3 + k of `templates[k]`. Stages, keys, token settings,
// decode lists and the class order are the planners'.
void table_frame(TF& tf, const mcvec<mcvec<tv::Part>>& templates);

// Moves the terminator of every token-mode-3 slot (classes 2 and up) to the
// smallest byte none of its texts in `parsed` holds; "table: a token column
// uses every byte value" when there is none.
void table_fix_terms(TF& tf, const TParsed& parsed);

}  // namespace mc::m2::dtx
