// The value model of text-like regions: per class and slot the decoded
// value column, its token column and its print details, per class and
// latent the latent columns, and the rows each class has. The region kind
// that owns a frame makes one decoder per region, sizes it to the frame,
// fills the row tables and then asks it for every slot and latent of every
// class in the frame's order.
//
// Stages reach other columns through keys (`rI`, `rD`); derived key
// columns are built once per decoder and cached.
#pragma once

#include <array>
#include <map>
#include <string>

#include "coders/mathcodec/model/frame.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/stream_source.h"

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

  // The integer column a key names: a stored column (kinds 0, 1, 4, 6) or
  // one derived from them and cached (2, 3 magnitude classes, 5 change
  // groups, 7 span starts, 8 another class's values on each row's line).
  // Another kind fails "bad key resolve"; any index past a table or column
  // "index out of range". A derived column must only be asked for once the
  // columns it comes from are complete.
  const mcvec<i64>& rI(const Key& key);
  // The real latent column of a kind-4 key; other kinds fail "real key
  // must be a latent".
  const mcvec<i64>& rD(const Key& key);
  // The base rows of class `cls`: the shared `all_lines` for a whole class.
  const mcvec<i64>& rows_of(u64 cls) const;
  // out[r] = init x the product of every key column's row r, for r < n,
  // wrapping.
  void prodQ(const TStage& stage, u64 n, mcvec<i64>& out, i64 init);
  // The products of the keys from `first` on, each into `den` when its
  // exponent (the stage's list_a) is below 1, else into `num`.
  void unit_ratio(const TStage& stage, u64 first, u64 n, mcvec<i64>& num, mcvec<i64>& den);
  // Takes `cells` values from the block's value budget for a column that
  // no stream backs value for value (a latent column, a derived key
  // column): its row count comes from the streams, but how many such
  // columns there are comes from the program, so without the charge a
  // small payload could ask rows x columns of memory. Past the budget:
  // "index out of range".
  void charge(u64 cells);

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
  // Derived key columns under (kind, n1..n4), unused numbers 0.
  std::map<std::array<i32, 5>, mcvec<i64>> cache;

 private:
  mcvec<i64> magnitude_classes(const Key& key, bool shifted);
  mcvec<i64> change_groups(const Key& key);
  mcvec<i64> span_starts(const Key& key);
  mcvec<i64> on_same_line(const Key& key);
  const mcvec<i64>* shared_line_values(const Key& key);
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
