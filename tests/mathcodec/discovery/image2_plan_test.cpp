/*
 * Plans generated 16-bit rasters with image2_plan and checks the plan it fills in. A fresh plan
 * has a cost of 1e300, so a cost still at that value means that the input was refused, and a lower
 * one that a plan was found. The third argument goes with the byte order of the raster: 0 where
 * the low byte comes first, 1 for the raster built with `true`.
 */
#include "coders/mathcodec/discovery/image2_plan.h"

#include <gtest/gtest.h>

#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/image2.h"
#include "tests/mathcodec/binary_samples.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace m2 = mc::m2;
using mc::u32;
using mc::u64;
using mc::u8;

// A flat 16-bit raster of `value` with square patches of noise.
std::vector<u8> FlatWithPatches(u64 width, u64 rows) {
  std::vector<u8> out(2 * width * rows);
  u32 x = 3;
  for (u64 y = 0; y < rows; ++y) {
    for (u64 c = 0; c < width; ++c) {
      int v = 1000;
      // The noise fills squares of 40 by 40 samples, in one of five row bands and one of four
      // column bands. At width 256 and 1000 rows that is 80 columns by 200 rows, or 16000 of
      // 256000 samples; the others stay at 1000.
      if ((y / 40) % 5 == 0 && (c / 40) % 4 == 0) {
        x = x * 1103515245 + 12345;
        v += static_cast<int>((x >> 16) % 500);
      }
      out[2 * (y * width + c)] = static_cast<u8>(v);
      out[2 * (y * width + c) + 1] = static_cast<u8>(v >> 8);
    }
  }
  return out;
}

bool Untouched(const m2::I2Plan& p) {
  return p.cost == 1e300 && p.predictor == 0 && p.edges.empty() && p.flags == 0;
}

TEST(McI2Plan, TooSmallLeavesThePlan) {
  const std::vector<u8> narrow = SmoothRaster(7, 4000, false);
  const std::vector<u8> few_rows = SmoothRaster(400, 11, false);
  const std::vector<u8> wide = SmoothRaster(64, 400, false);
  const struct {
    const char* name;
    const std::vector<u8>* data;
    u64 width;
  } cases[] = {{"width 7", &narrow, 7}, {"three rows a window", &few_rows, 400}};
  for (const auto& c : cases) {
    m2::I2Plan plan;
    m2::image2_plan(c.data->data(), c.data->size(), 0, c.width, plan);
    EXPECT_TRUE(Untouched(plan)) << c.name;
  }
  // Four rows a window of width 64: under 1000 measured samples.
  m2::I2Plan plan;
  // Fourteen rows of 64 are only 896 samples in all. The refused plan is then passed to the call
  // with all 400 rows, which must still be able to fill it.
  m2::image2_plan(wide.data(), 2 * 64 * 14, 0, 64, plan);
  EXPECT_TRUE(Untouched(plan));
  m2::image2_plan(wide.data(), wide.size(), 0, 64, plan);
  EXPECT_LT(plan.cost, 1e300);
}

TEST(McI2Plan, ConstantImageHasNoEdges) {
  const std::vector<u8> flat(2 * 300 * 300, 0x11);
  m2::I2Plan plan;
  m2::image2_plan(flat.data(), flat.size(), 0, 300, plan);
  EXPECT_LT(plan.cost, 1e300);
  EXPECT_EQ(plan.predictor, 0);
  EXPECT_TRUE(plan.edges.empty());
  EXPECT_EQ(plan.flags, 0);
}

TEST(McI2Plan, FlatRasterWithPatchesUsesRunMode) {
  const std::vector<u8> data = FlatWithPatches(256, 1000);
  m2::I2Plan plan;
  m2::image2_plan(data.data(), data.size(), 0, 256, plan);
  ASSERT_FALSE(plan.edges.empty());
  EXPECT_EQ(plan.edges.front(), 0);
  EXPECT_EQ(plan.flags, m2::kImage2Runs);
  for (u64 i = 1; i < plan.edges.size(); ++i) EXPECT_LT(plan.edges[i - 1], plan.edges[i]);
}

TEST(McI2Plan, SmoothRasterPlansAndIsDeterministic) {
  const std::vector<u8> data = SmoothRaster(500, 400, true);
  m2::I2Plan a, b;
  m2::image2_plan(data.data(), data.size(), 1, 500, a);
  m2::image2_plan(data.data(), data.size(), 1, 500, b);
  EXPECT_LT(a.cost, 1e300);
  EXPECT_EQ(a.cost, b.cost);
  EXPECT_EQ(a.predictor, b.predictor);
  EXPECT_EQ(a.edges, b.edges);
  // A cheaper table charge never makes the plan dearer.
  mc::m2::g_i2_tb = 0;
  // This plan has to be made while g_i2_tb is still 0, so ResetState() comes after the call and
  // not before it.
  m2::I2Plan c;
  m2::image2_plan(data.data(), data.size(), 1, 500, c);
  mc::ResetState();
  EXPECT_LE(c.cost, a.cost);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
