// Line templates: literal text and value slots, built left to right. A
// template becomes a line class, and a prepared template keeps the buffers
// `tv::parse_row` fills, so that splitting many lines allocates nothing.
// Two literal parts are never adjacent and a literal part is never empty.
#pragma once

#include <string>
#include <string_view>

#include "coders/mathcodec/lines/rows.h"

namespace mc::m2 {

// Appends literal text, extending a literal last part; empty text appends
// nothing.
void tpl_lit(mcvec<tv::Part>& t, std::string_view text);

// Appends a slot of format `f`; every other slot member keeps its initial
// value.
void tpl_slot(mcvec<tv::Part>& t, const tv::Fmt& f);

// Appends the part covering one column of samples (at least one): their
// common text as a literal, or a slot of `fit_slot_fmt(samples, width)`.
void tpl_span(mcvec<tv::Part>& t, const mcvec<std::string_view>& samples, int width);

// The templated class of the parts, unnamed, without runs, predecessor,
// latents or decode order.
tv::Cls tpl_cls(const mcvec<tv::Part>& t);

namespace dtx {

// A template ready for splitting lines: its class and one more cell, token
// and exception text than it has slots.
struct TplInfo {
  mcvec<tv::Part> parts;
  tv::Cls cls;
  mcvec<tv::Cell> cells;
  mcvec<std::string> tokens;
  mcvec<std::string> exc_texts;

  void set(const mcvec<tv::Part>& t);
};

}  // namespace dtx
}  // namespace mc::m2
