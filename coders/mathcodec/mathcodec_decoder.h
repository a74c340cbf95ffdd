// The value model of text-like regions: per class and slot the decoded
// value column, its token column and its print details, per class and
// latent the latent columns, and the rows each class has. The region kind
// that owns a frame makes one decoder per region, sizes it to the frame,
// fills the row tables and then asks it for every slot and latent of every
// class in the frame's order.
//
// This build decodes and writes slots whose stage lists are empty and
// latents of kinds 0 and 1; a stage or a kind-2 latent fails as not
// supported.
#pragma once

#include <string>

#include "coders/mathcodec/mathcodec_frame.h"
#include "coders/mathcodec/mathcodec_src.h"
#include "coders/mathcodec/mathcodec_tls.h"

namespace mc::tv {

// The token column of a token slot: row k's token is
// bytes[off[k] .. off[k] + len[k]); the renderer checks that range.
struct TokCol {
  mcvec<u8> bytes;
  mcvec<u32> off;
  mcvec<u32> len;
};

// How the rows of a value slot print: negative zeros, rows kept verbatim
// (ascending), float print modes and their fine parameters.
struct NZ {
  mcvec<u8> neg;
  mcvec<i32> exc_rows;
  mcvec<std::string> exc_text;
  u8 has_exc = 0;
  u8 has_neg = 0;
  mcvec<i64> fp_mode;
  mcvec<i64> fp_fine;
  u8 has_fp = 0;
};

// A label on the source's name stack for a group of streams, taken off on
// every way out.
class NameScope {
 public:
  NameScope(Src& src, const std::string& label) : src_(src) { src_.push_prefix(label.c_str()); }
  ~NameScope() { src_.pop_prefix(); }
  NameScope(const NameScope&) = delete;
  NameScope& operator=(const NameScope&) = delete;

 private:
  Src& src_;
};

struct Decoder {
  using Cols = mcvec<mcvec<mcvec<i64>>>;

  Decoder(const Frame& frame, Src& src) : frame(&frame), src(&src) {}

  // Sizes every per-class table to the frame, and the per-slot and
  // per-latent tables to each class.
  void size_to_frame();

  // Marks the slots whose first stream or intermediate column a stage key
  // of the frame reads.
  void init_need();

  // Reads one slot's streams for the class's `n` rows.
  void decode_slot(int cls, int slot, u64 n);
  // Reads one latent's streams for the class's `n` rows.
  void decode_latent(int cls, int latent, u64 n);
  // Rebuilds a token column; `idx`, `out` and `pads` only for token mode 3.
  void decode_token(const Slot& slot, u64 n, TokCol& tc, const mcvec<i64>* idx, mcvec<i64>* out,
                    const mcvec<i64>* pads);
  // Undoes one value stage on a column.
  void inverse(const TStage& stage, mcvec<i64>& col);

  const Frame* frame;
  Src* src;
  Cols values;
  Cols raw;
  Cols inter;
  mcvec<mcvec<TokCol>> toks;
  mcvec<mcvec<NZ>> nz;
  Cols lat_i;
  Cols lat_d;
  // Per class: the base row (record or line) of each of its rows, and per
  // base row the index of the class's first row there.
  mcvec<mcvec<i64>> rows;
  mcvec<mcvec<i64>> line_row;
  u64 lines = 0;
  mcvec<u64> class_rows;
  mcvec<u8> whole;
  mcvec<i64> all_lines;
  mcvec<mcvec<u8>> need_raw;
  mcvec<mcvec<u8>> need_inter;
  bool need_done = false;
};

// The encoder's side of a region: the frame, the discovery's hints, the
// forward model (a decoder over a source that is never read, whose columns
// mirror what the decoder will hold) and the streams written so far.
struct Fwd {
  Fwd(const Frame& frame, const Hints& hints, const u8* data)
      : frame(&frame), hints(&hints), src(Src::placeholder(data)), model(frame, src) {}
  Fwd(const Fwd&) = delete;
  Fwd& operator=(const Fwd&) = delete;

  // Applies one stage to `col` in place, appending its side streams.
  void forward(const TStage& stage, mcvec<i64>& col, mcvec<mcvec<i64>>& side);

  const Frame* frame;
  const Hints* hints;
  Src src;
  Decoder model;
  mcvec<mcvec<i64>> out;
};

}  // namespace mc::tv
