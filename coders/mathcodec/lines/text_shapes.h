// Templates for texts that are small structures of their own (a code and a
// number, a quantity with its unit, fixed-width fields): the token shape
// most texts share, and the cut of a byte range common to all texts into
// fields at the least estimated code length.
#pragma once

#include <string_view>

#include "coders/mathcodec/lines/lexer.h"
#include "coders/mathcodec/model/frame.h"

namespace mc::m2::dtx {

// A template for the first `n` texts from the token shape (numbers, words,
// blank runs, single marks) that at least 90 % share, kept when at least
// 85 % of them then parse; empty when none. `numeric` says a non-text slot
// was placed; `share` is the parsed share (0 when not tested).
mcvec<tv::Part> shape_template(const mcvec<std::string_view>& texts, u64 n, bool& numeric, double& share);

// How many of the first `n` texts the template's class splits.
u64 template_parses(const mcvec<tv::Part>& t, const mcvec<std::string_view>& texts, u64 n);

// A template for lines of one layout laid over their byte positions,
// guided by the first line's tokens (`toks[i]` the tokens of line i, blank
// runs removed): number columns take the blanks before them, columns that
// differ run to the next guide token. Both lists non-empty, of one length.
mcvec<tv::Part> fit_columnar(const mcvec<std::string_view>& lines, const mcvec<mcvec<DTok>>& toks);

// Cuts [a, b) of every text into fields by dynamic programming over the
// estimated bits of each field (entropy, the distinct values' bytes, 64 per
// field). `cuts` gets the boundaries relative to a, 0 to b - a; `whole` the
// cost of the range as one field; returns the chosen split's cost. Every
// text must be at least a bytes long.
double split_dp(const mcvec<std::string_view>& texts, u64 a, u64 b, mcvec<u64>& cuts, double& whole);

}  // namespace mc::m2::dtx
