// The length-prefixed strings of tuple records: where such strings sit in
// the record payloads, the template a column of them follows (literal text
// around numeric, word or free-text slots), and the per-slot columns the
// texts parse into. Discovery uses the columns only to choose token modes
// and stage lists; the region transform parses the texts again itself.
#pragma once

#include <string>
#include <string_view>

#include "coders/mathcodec/model/frame.h"

namespace mc::m2 {

// The texts of a template parsed into columns, one per slot and row.
struct SCols {
  mcvec<mcvec<i64>> values;              // numeric slots; 0 for string slots
  mcvec<mcvec<u8>> nz;                   // the negative-zero byte of each value
  mcvec<mcvec<i32>> exc_rows;            // rows whose text is an exception, ascending
  mcvec<mcvec<std::string>> exc_texts;   // their texts
  mcvec<mcvec<std::string>> tokens;      // string slots; empty for rows that do not parse
  u64 bad_rows = 0;                      // texts the template does not fit at all
};

// The smallest i below 160 at which at least 95 % of the views hold a string
// of 1 to 255 printable bytes behind its length byte at offsets[k] + i; -1
// when none does, 0 for no views.
int first_lenstr(const mcvec<std::string_view>& views, const mcvec<u64>& offsets);

// The template of a column of texts (the first 20000): the main shape's
// tokens as literals and fitted slots when 95 % share that shape, else one
// slot for the whole text.
mcvec<tv::Part> fit_string_column(const mcvec<std::string_view>& texts);

// The texts parsed by the class's template into `cols`. An exception cell
// repeats the slot's previous value (0 at first and after a row that does
// not parse) so the column stays smooth.
void string_columns(const tv::Cls& cls, const mcvec<std::string_view>& texts, SCols& cols);

}  // namespace mc::m2
