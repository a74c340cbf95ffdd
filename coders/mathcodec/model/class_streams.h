// Writer side of a templated class's streams, shared by the text, table and
// fields kinds: the parsed rows of a class become its latent and slot
// streams in the class's decode order, exactly as the value model reads
// them back, and the forward model receives the columns later classes'
// keys read. Also the first-seen dictionary of token mode 3, whose new
// entries are spread byte by byte over sub-streams chosen by the previous
// byte, and the split of a token's leading and trailing blanks into a pad
// value.
#pragma once

#include <string>

#include "coders/mathcodec/model/program_pieces.h"
#include "coders/mathcodec/model/value_decoder.h"

namespace mc::tv {

// Per latent of a class, the two lists its streams carry.
struct LatHint {
  mcvec<i64> runs;
  mcvec<i64> vals;
};

// Discovery's hand-over to a region's forward transform; `len` is the
// length of the text the hints were made for.
struct Hints {
  mcvec<i64> line_cls;             // class of every line-feed-ended line
  mcvec<mcvec<i64>> const_counts;  // per class, counts entries may carry as constants
  mcvec<mcvec<LatHint>> latents;   // per class and latent
  u64 len = 0;
};

// The parsed rows of one class; per-slot lists have one entry per slot.
struct ParsedClass {
  mcvec<u64> lines;                     // region line of each row (text frames)
  mcvec<mcvec<i64>> values;             // per slot, one value per row (empty: the model's)
  mcvec<mcvec<u8>> neg_zero;            // per slot, 1 where a negative zero prints
  mcvec<mcvec<int>> exc_rows;           // per slot, ascending rows kept verbatim
  mcvec<mcvec<std::string>> exc_texts;  // per slot, their texts
  mcvec<mcvec<std::string>> tokens;     // per slot, one text per row (text slots)
  mcvec<mcvec<i64>> fp_modes;           // per slot, float print mode per row
  mcvec<mcvec<i64>> fp_fine;            // per slot, fine print parameters
};

// Appends the streams of class `cls` with `n` rows to `fwd.out` in its
// decode order; a class with no decode steps writes nothing.
void emit_class(const Frame& frame, const Hints& hints, int cls, ParsedClass& rows, u64 n, Fwd& fwd);

// Appends the index column (0 for a new entry, else its id + 1) and then
// the slot's N sub-streams; with `ids` given, appends every token's id.
// A routing entry naming no sub-stream fails "index out of range".
void dict1_forward(const Slot& slot, const mcvec<std::string>& tokens, mcvec<mcvec<i64>>& out,
                   mcvec<i64>* ids);

// Per token, the middle without up to seven leading and seven trailing
// blanks into `rest`, and 8 x leading + trailing into `pads` (cleared
// first).
void split_pads(const mcvec<std::string>& tokens, mcvec<std::string>& rest, mcvec<i64>& pads);

}  // namespace mc::tv
