/*
 * Checks how the sandbox applies and prices single stages. apply_stage rewrites the column in
 * place and returns 16 plus the charge from pbits_of plus the estimated cost of the side streams;
 * the rewritten column itself is not in that price. The dictionary's fast path is held against the
 * general forward transform, and the entropy estimate and the bucket stage builder are tested on
 * their own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <stdexcept>

#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/search/sandbox.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::m2::dtx::Sand;
using mc::tv::TStage;

TStage Stage(int type) {
  TStage s;
  s.type = type;
  return s;
}

double Bits(const mcvec<i64>& x) { return mc::m2::scost(x.data(), x.size(), false); }

class MathcodecSand : public ::testing::Test {
 protected:
  void TearDown() override { mc::ResetState(); }
  Sand sb;
};

TEST_F(MathcodecSand, ParameterChargeByType) {
  const struct {
    int type;
    double bits;
  } cases[] = {{0, 0},   {1, 0},   {2, 64},  {3, 128}, {4, 16},  {5, 16},  {6, 16},  {8, 40},
               {9, 24},  {10, 24}, {11, 16}, {12, 16}, {13, 16}, {14, 8},  {15, 24}, {16, 32},
               {18, 0},  {19, 0},  {20, 0},  {21, 0},  {22, 0},  {24, 24}, {25, 32}, {26, 40},
               {27, 16}, {28, 24}, {29, 0},  {7, 0},   {17, 24}};
  for (const auto& c : cases) EXPECT_EQ(mc::m2::dtx::pbits_of(Stage(c.type)), c.bits) << "type " << c.type;
  // Lists are charged by length: three entries at 32 bits make 96, and an expression costs 24 plus
  // 12 for each of its four elements, 72 in all.
  TStage split = Stage(7);
  split.list_b = {1, 5, 9};
  EXPECT_EQ(mc::m2::dtx::pbits_of(split), 96);
  TStage expr = Stage(17);
  expr.expr.resize(4);
  EXPECT_EQ(mc::m2::dtx::pbits_of(expr), 72);
}

TEST_F(MathcodecSand, GridOffsetChargeComparesWithZero) {
  const struct {
    double offset;
    double bits;
  } cases[] = {{0.0, 65}, {-0.0, 65}, {0.5, 128}, {std::numeric_limits<double>::quiet_NaN(), 128}};
  for (const auto& c : cases) {
    TStage grid = Stage(23);
    // The offset is stored as raw bits but judged as a double. Negative zero has other bits than
    // zero yet gets the low charge, while NaN equals nothing and pays in full.
    grid.rec.w1 = std::bit_cast<u64>(c.offset);
    EXPECT_EQ(mc::m2::dtx::pbits_of(grid), c.bits) << c.offset;
  }
}

TEST_F(MathcodecSand, DictionaryRanksAndPricesTheDistinctValues) {
  mcvec<i64> col = {5, 5, 9};
  const double bits = mc::m2::dtx::apply_stage(sb, Stage(1), col);
  EXPECT_EQ(col, (mcvec<i64>{0, 0, 1}));
  // The distinct values 5 and 9 are priced as the first value and the gap to the next, 5 and 4.
  EXPECT_EQ(bits, 16 + Bits({5, 4}));
}

TEST_F(MathcodecSand, DictionaryOfManyValuesMatchesTheGeneralPath) {
  // Past the record pool's own limit the general forward sorts instead;
  // both must give the same ranks and price.
  mcvec<i64> col;
  // 7919 and 100003 have no common factor, so the 70000 products stay distinct and come in
  // scattered order.
  for (i64 v = 0; v < 70000; ++v) col.push_back((v * 7919) % 100003 * 3);
  mcvec<i64> fast = col;
  const double bits = mc::m2::dtx::apply_stage(sb, Stage(1), fast);
  mcvec<i64> general = col;
  mcvec<mcvec<i64>> side;
  sb.fwd.forward(Stage(1), general, side);
  EXPECT_EQ(fast, general);
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(bits, 16 + Bits(side[0]));
}

TEST_F(MathcodecSand, StagePriceAddsParametersAndSideStreams) {
  mcvec<i64> empty;
  // The empty dictionary takes the general path: one empty side stream.
  EXPECT_EQ(mc::m2::dtx::apply_stage(sb, Stage(1), empty), 16 + Bits({}));
  mcvec<i64> col = {13, 23, 33, 43};
  TStage divmod = Stage(2);
  divmod.a = 10;
  divmod.b = 3;
  // 13 is 3 + 10 * 1, so the quotients stay in the column and the four zero remainders form the
  // side stream.
  EXPECT_EQ(mc::m2::dtx::apply_stage(sb, divmod, col), 64 + 16 + Bits({0, 0, 0, 0}));
  EXPECT_EQ(col, (mcvec<i64>{1, 2, 3, 4}));
  mcvec<i64> deltas = {4, 6, 9};
  EXPECT_EQ(mc::m2::dtx::apply_stage(sb, Stage(0), deltas), 16);
  EXPECT_EQ(deltas, (mcvec<i64>{4, 2, 3}));
}

TEST_F(MathcodecSand, ZeroOrderEntropy) {
  EXPECT_EQ(mc::m2::dtx::h0_bits({0, 0, 1, 1}, 1), 4.0);
  EXPECT_EQ(mc::m2::dtx::h0_bits({7, 7, 7}, 7), 0.0);
  EXPECT_EQ(mc::m2::dtx::h0_bits({}, 0), 0.0);
  // The second argument is the largest value allowed, not a count, so 2 is out of range for a
  // limit of 1.
  EXPECT_THROW(mc::m2::dtx::h0_bits({0, 2}, 1), std::runtime_error);
  EXPECT_THROW(mc::m2::dtx::h0_bits({0, -1}, 1), std::runtime_error);
  EXPECT_THROW(mc::m2::dtx::h0_bits({0}, ~u64{0}), std::length_error);
}

TEST_F(MathcodecSand, BucketStageFitsSignAndContexts) {
  const TStage b = mc::m2::dtx::mk_bucket({3, 20, -1}, 3);
  EXPECT_EQ(b.type, 16);
  EXPECT_EQ(b.num, 3);
  EXPECT_EQ(b.byte5, 1);
  // The word holds one bit for each context in use, here 0, 3 and 21. byte5 is 1 because the
  // column contains a negative value.
  EXPECT_EQ(b.word, (u64{1} << 0) | (u64{1} << 3) | (u64{1} << 21));
  const TStage none = mc::m2::dtx::mk_bucket({}, 0);
  EXPECT_EQ(none.byte5, 0);
  EXPECT_EQ(none.word, 0u);
  // A huge magnitude caps its context at 63.
  const TStage big = mc::m2::dtx::mk_bucket({INT64_MIN, 0}, 2);
  EXPECT_EQ(big.word, (u64{1} << 0) | (u64{1} << 63));
  // The stage prices and applies in the sandbox like any other.
  mcvec<i64> col = {3, 20, -1};
  // 32 for the parameters and 16 for the stage are fixed, so a higher price shows that side
  // streams were counted.
  EXPECT_GT(mc::m2::dtx::apply_stage(sb, b, col), 32 + 16);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
