// Value formats chosen from sample texts. A slot keeps a value only when it
// prints back to the very bytes it was read from, so every chooser here
// ends in round-trip tests through `tv::parse_val` and `tv::render_value`.
// Also the line sampler that text discovery starts from.
#pragma once

#include <string_view>

#include "coders/mathcodec/numerics/value_formats.h"

namespace mc::m2 {

// The format the samples suggest; `width` > 0 says they are fixed-width
// fields of that many bytes, blanks included.
tv::Fmt infer_fmt(const mcvec<std::string_view>& samples, int width);

// `s` (at most 192 bytes) parses under `f` and prints back exactly.
bool fmt_rt(const tv::Fmt& f, std::string_view s);

// At least 98 % of the first 4000 samples pass `fmt_rt`; true when empty.
bool fmt_mostly(const tv::Fmt& f, const mcvec<std::string_view>& samples);

// `infer_fmt` checked on the samples: too many that do not print back (a
// quarter with exceptions allowed, else 2 %) give the text format.
tv::Fmt fit_slot_fmt(const mcvec<std::string_view>& samples, int width);

namespace dtx {

// The format of one markup field's values; canonical numbers with a few
// other texts become a number format with exceptions.
tv::Fmt fields_fmt(const mcvec<std::string_view>& samples);

// The format of a table column: the first candidate under which at least
// `share` of the samples print back.
tv::Fmt span_fmt(const mcvec<std::string_view>& samples, double share);

// Appends sample lines of the region (all of them up to 600 line feeds,
// else 15 windows) and stores the line feeds counted, capped at 601, in
// `*nl`; false, appending nothing, below 65 line feeds.
bool pick_sample(const u8* data, u64 len, mcvec<std::string_view>& lines, u64* nl);

}  // namespace dtx
}  // namespace mc::m2
