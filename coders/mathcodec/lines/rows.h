// Lines against class templates: `parse_row` splits a line into its slot
// values (keeping only values that print back to the same bytes, or raw
// exceptions where the slot allows them), and `table_render` prints decoded
// table cells with fast paths for the formats that dominate tables.
#pragma once

#include <string>

#include "coders/mathcodec/model/frame.h"

namespace mc {
namespace tv {

// One slot value of a line: the value and negative-zero flag, or (`exc` 1)
// an exception whose raw text is kept beside it.
struct Cell {
  i64 value = 0;
  u8 neg = 0;
  i32 exc = -1;
  u64 aux = 0;  // cleared here; the callers' own use
  bool operator==(const Cell&) const = default;
};

// Whether the line matches the class's template; fills the cells, tokens
// and raw exception texts by slot number. Fails "index out of range" when
// a slot's number is past any of the three vectors.
bool parse_row(const Cls& cls, const char* line, u64 len, mcvec<Cell>& cells,
               mcvec<std::string>& tokens, mcvec<std::string>& raws);

}  // namespace tv

namespace m2 {

// Exactly what tv::render_value prints for a format whose min_decimals does
// not exceed its decimals.
char* table_render(const tv::Fmt& fmt, i64 value, bool neg, char* out);

}  // namespace m2
}  // namespace mc
