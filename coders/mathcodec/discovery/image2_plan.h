// Image2 planning: for a raster of unsigned 16-bit samples with a known row
// width and byte order, the predictor, the activity edges that split its
// residuals into buckets, and whether the flat bucket uses run mode. Three
// sampled windows of rows are measured; every predictor's residual classes
// are split by activity and the bucket boundaries chosen by a dynamic
// programme over activity quantiles.
#pragma once

#include <vector>

#include "coders/mathcodec/numerics/basics.h"

namespace mc::m2 {

struct I2Plan {
  double cost = 1e300;  // estimated bits of the region
  i32 predictor = 0;
  std::vector<i64> edges;  // strictly increasing; empty: one bucket
  i32 flags = 0;           // 2: run mode
};

// Plans `len` bytes of samples (non-zero `big_endian`: high byte first) in
// rows of `width` samples. Leaves the plan as it was when the region is too
// small to plan. Never fails.
void image2_plan(const u8* data, u64 len, int big_endian, u64 width, I2Plan& plan);

}  // namespace mc::m2
