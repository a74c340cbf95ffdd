// The entry of text discovery: a sample of the segment's lines decides
// whether the line model suits it and in which lexing modes (markup
// skeletons, tokens); the text is cut into lines, every line keyed, and the
// frame builder runs once per mode (again without sampling when it asks
// to). The first accepted attempt's frame becomes the segment's one region:
// text (kind 8), or nlmap (kind 10) when the markup transform applied.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "coders/mathcodec/lines/lexer.h"
#include "coders/mathcodec/slots/discovery_state.h"
#include "coders/mathcodec/stream/program.h"

namespace mc::m2::dtx {

// The calling thread's 256-byte map from a line to its image: digits to
// '0', letters and '_' to 'a', except 'T' and 'Z', which keep the shape of
// ISO date-times; every other byte to itself. Lines with equal images lex
// alike.
const u8* shape_table();

// The delimiter of a set of lines: among ',' ';' TAB '|' (in this order)
// those found in at least 90 % of the lines, the one found in most, an
// earlier one on ties; -1 when none qualifies.
int vote_delim(const mcvec<std::string_view>& lines);
int vote_delim(const Lines& lines);

// The text cut at every '\n'; bytes after the last one are the tail.
Lines cut_lines(const u8* data, u64 size);

// The exact token key of a lexed line: per token that is not a blank run
// its kind byte, a 4-byte little-endian offset (the end of a number, the
// start of a word or mark) and, for a mark, the mark's byte.
void token_key(std::string_view line, const mcvec<DTok>& toks, std::string& key);

// Keys every line of `td.lines`: by markup skeleton in lexer mode; else
// by exact token key and shape key, after voting `td.delim` over all lines.
void key_lines(TD& td);

// How lines are keyed: by markup skeleton, or by tokens.
enum class Mode : u8 { kLexer, kToken };

// The modes a sample of the text allows, in the order to try them; empty
// when the text has too few lines to sample or neither shape test passes.
mcvec<Mode> choose_modes(const u8* text, u64 size);

// One frame-builder attempt: 0 accepted, 1 rejected, 2 retry without
// sampling (the flag says whether this is the first try).
using RunFn = std::function<int(TD&, bool)>;

// Runs the attempts of `modes` in order over a fresh state each, retrying a
// mode once when its first attempt asks to; the accepted state, or null
// (at once when the text has fewer than 64 lines).
std::unique_ptr<TD> attempt_modes(const u8* text, u64 size, bool debug, const mcvec<Mode>& modes,
                                  const RunFn& run_fn);

// The region of an accepted frame over a segment of `n` bytes. With
// `nlmap` the frame covers the `m` transformed bytes and the program
// begins with the transform's substitute byte, mode and `m`.
Region text_region(const tv::Frame& frame, u64 n, bool nlmap, int subst, int mode, u64 m);

// The whole entry with the frame builder given: true when the segment
// became one region, `prog` then holding just it and the thread's hints
// pointing at the text hints; false leaves `prog` untouched.
bool discover_text_with(const u8* p, u64 n, Prog& prog, bool debug, const RunFn& run_fn);

// Text discovery as the driver calls it: fills `out` with a program for the
// whole segment and returns true when it found one worth taking; `option`
// is always false there.
bool discover_text_impl(const u8* data, u64 len, Prog& out, bool option);

}  // namespace mc::m2::dtx

namespace mc::m2 {

// Text discovery for callers that weigh its program against their own:
// a standard exception of the attempt gives false, `out` untouched.
bool discover_text(const u8* data, u64 len, Prog& out, bool option);

}  // namespace mc::m2
