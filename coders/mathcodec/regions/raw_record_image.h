// The raw, record and image region kinds (ids 0, 1, 2), one kind class
// `Kind0` over one program class `F0`:
// - raw: the bytes as they are, one stream;
// - record: fixed-width records whose numeric fields (slots) each become an
//   integer column through a short chain of record stages (bits, delta,
//   pool, grid, intgrid); the bytes no slot covers go column by column;
// - image: 1-, 2- or 4-byte samples replaced by their residuals from one of
//   five neighbour predictors.
// The record stages also serve the value stages that embed one (types 22
// and 23) and the record planner.
#pragma once

#include <vector>

#include "coders/mathcodec/stream/program.h"

namespace mc::m2 {

// One record stage; the fields a type does not use keep their defaults.
struct Stage {
  enum Type : u32 { kBits = 0, kDelta = 1, kPool = 2, kGrid = 3, kIntGrid = 4 };
  u32 type = kBits;
  u32 width = 0;    // bits, grid: the slot width the stage applies to
  u64 step = 0;     // grid: spacing (binary64 bits)
  u64 phase = 0;    // grid: origin (binary64 bits)
  u64 divisor = 0;  // grid: when not +-0, values are q / divisor
  i64 int_step = 1;    // intgrid: spacing, never 0
  i64 int_offset = 0;  // intgrid: origin
};

// A numeric field of a record.
struct Slot {
  u64 offset = 0;
  i32 width = 1;  // 1, 2, 4 or 8 bytes
  i32 type = 0;   // 1 signed, 2 float, anything else unsigned
  i32 big_endian = 0;
  std::vector<Stage> stages;  // applied first to last by the forward
};

// A raw, record or image program (not the value model's tv::Frame).
struct Frame {
  i32 kind = 0;    // 0 raw, 1 record, 2 image: the region's kind id
  u64 width = 0;   // record: bytes per record; image: samples per row
  std::vector<Slot> slots;  // record only
  i32 sample_bytes = 2;     // image: 1, 2 or 4
  i32 is_signed = 0;        // image: 1 signed, anything else unsigned
  i32 big_endian = 0;       // image: non-zero = most significant byte first
  i32 predictor = 0;        // image: 0..4
};

struct F0 : FP {
  Frame f;
};

class Kind0 final : public Kind {
 public:
  using Kind::Kind;
  // Reads the program after the kind byte, which it takes again as the
  // program's tag.
  std::shared_ptr<FP> read(Rd& rd, u64 len) const override;
  void write(const FP& prog, mcvec<u8>& out) const override;
  void forward(const FP& prog, const u8* data, u64 len, Streams& streams) const override;
  void inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const override;
};

extern const Kind0 K_RAW;
extern const Kind0 K_RECORD;
extern const Kind0 K_IMAGE;

// Transforms a column in place, appending the stage's side stream (pool,
// grid and intgrid have one). A pool stage fails "index out of range" on an
// empty column.
void stage_fwd(const Stage& stage, mcvec<i64>& x, Streams& streams);
// The pool stage's forward with a dictionary of at most `limit` distinct
// values before it falls back to sorting: each value becomes its rank among
// the distinct values, which are appended as one stream of first
// differences.
void pool_fwd(mcvec<i64>& x, Streams& streams, i64 limit);
// Undoes stage_fwd; `side` is the stage's side stream (null for bits and
// delta).
void stage_inv(const Stage& stage, mcvec<i64>& x, const mcvec<i64>* side);

// Reads field k of `count` records `stride` bytes apart: widths 1, 2 and 4
// sign-extended for type 1 and zero-extended otherwise, width 8 as it is;
// 2, 4 and 8 byte-swapped when big-endian.
void read_slot(const u8* records, u64 stride, u64 count, const Slot& slot, i64* out);
// Stores the low `width` bytes of every value at offset + k x stride.
void write_slot(u8* records, u64 stride, u64 count, u64 offset, int width, int big_endian,
                const i64* values);

// Residuals of `n` samples in scan order under predictor 0..4 for rows of
// `row` samples; neighbours before the first sample read 0.
void img_fwd(int predictor, const i64* samples, i64* residuals, u64 n, u64 row);

// The byte offsets of a record that no slot covers, ascending.
std::vector<i32> free_cols(const Frame& f);

}  // namespace mc::m2
