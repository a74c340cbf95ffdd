// The raw, record and image region kinds (ids 0, 1, 2), one kind class
// `Kind0` over one program class `F0`:
// - raw: the bytes as they are, one stream;
// - record: fixed-width records whose numeric fields (slots) each become an
//   integer column through a short chain of record stages (bits, delta,
//   pool, grid, intgrid); the bytes no slot covers go column by column;
// - image: 1-, 2- or 4-byte samples replaced by their residuals from one of
//   five neighbour predictors.
#pragma once

#include <vector>

#include "coders/mathcodec/model/record_stages.h"
#include "coders/mathcodec/stream/program.h"

namespace mc::m2 {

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
