// The image2 region kind (id 3): a raster of 8- or 16-bit samples, each
// predicted from already coded neighbours by one of five predictors. A
// sample's residual goes to one of up to 256 streams chosen by the activity
// of its neighbourhood (absolute gradients over the two rows above), so flat
// and busy areas get separate statistics; a run mode codes long stretches of
// exact predictions in the flat bucket as run lengths.
#pragma once

#include <vector>

#include "coders/mathcodec/stream/program.h"

namespace mc::m2 {

struct FI2 : FP {
  u64 width = 0;          // samples per row, at least 3
  i32 sample_bytes = 2;   // 1 or 2
  i32 is_signed = 0;      // 1 signed, anything else unsigned
  i32 big_endian = 0;     // 16-bit samples: non-zero = high byte first
  i32 predictor = 0;      // 0..4
  i32 flags = 0;          // bit 0: per-bucket biases, bit 1: run mode
  std::vector<i64> edges;   // strictly increasing activities, 0..2^20
  std::vector<i64> biases;  // one per bucket when flag bit 0 is set
};

inline constexpr i32 kImage2Biases = 1;
inline constexpr i32 kImage2Runs = 2;

// Activity to bucket: entry j is the number of edges below j, for j up to
// the last edge `clamp`, where larger activities stop.
struct I2Lut {
  std::vector<u8> table;
  i64 clamp = 0;
};

I2Lut i2_lut(const std::vector<i64>& edges);

class KindImage2 final : public Kind {
 public:
  KindImage2() : Kind(3, "image2") {}
  std::shared_ptr<FP> read(Rd& rd, u64 len) const override;
  void write(const FP& prog, mcvec<u8>& out) const override;
  // Appends B bucket streams (bucket 0 first; in run mode bucket 0 holds run
  // lengths and literals) and the tail stream.
  void forward(const FP& prog, const u8* data, u64 len, Streams& streams) const override;
  void inverse(const FP& prog, tv::Src& src, u8* out, u64 len) const override;
};

extern const KindImage2 K_IMAGE2;

// Samples are one sequence x in storage order preceded by 2 x width + 2
// zeros (x points at the first sample); row r's sample above i is i - width.

// Activities of samples start..end - 1 into out[0..end - start).
void i2_acts(const i32* x, u64 start, u64 end, u64 width, u32* out);

// Residuals under predictor 0..4 of samples start..end - 1.
template <int kPredictor>
void i2_res(const i32* x, u64 start, u64 end, u64 width, i32* out);

// Rebuilds samples 0..n - 1 of x in place from the bucket streams (biases
// null when the program has none). Fails "image2: bucket past its stream".
template <int kPredictor>
void i2_inv_t(i32* x, u64 n, u64 width, const I2Lut& lut, const i64* biases,
              const Streams& buckets, bool run_mode);

}  // namespace mc::m2
