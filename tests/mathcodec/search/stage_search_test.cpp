/*
 * Feeds small synthetic integer columns to the stage search and checks both the stages it returns
 * and the price it reports. Several tests replay a returned list with stage_apply, which rewrites
 * the column in place and returns the stage's charge; the charges plus the plain cost of what
 * remains must equal the reported price. Others call the rational-grid proposal, the stage printer
 * and the sandbox directly. The sandbox tables live outside the fixture, so state is reset after
 * each test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "coders/mathcodec/model/stages.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/search/grid_detection.h"
#include "coders/mathcodec/search/stage_search.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::tv::TStage;

TStage Stage(int type, i64 a = 0, i64 b = 0) {
  TStage s;
  s.type = type;
  s.a = a;
  s.b = b;
  return s;
}

// Price of a column coded as it stands, which is also what the search reports when it returns an
// empty list.
double Bits(const mcvec<i64>& x) { return mc::m2::scost(x.data(), x.size(), false); }

class MathcodecSearch : public ::testing::Test {
 protected:
  void TearDown() override { mc::ResetState(); }
};

TEST_F(MathcodecSearch, EmptyColumnKeepsTheStart) {
  const auto [none, bits] = mc::m2::search_pipeline({}, {});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(bits, 1.0);
  const mcvec<TStage> start = {Stage(5)};
  const auto [list, cost] = mc::m2::search_pipeline({}, start);
  EXPECT_EQ(list, start);
  // The empty column itself costs 1 bit; the start stage is kept and adds its charge of 16.
  EXPECT_EQ(cost, 1.0 + 16);
}

TEST_F(MathcodecSearch, RepeatedValueGainsNothing) {
  const mcvec<i64> x(50, 9);
  const auto [list, bits] = mc::m2::search_pipeline(x, {});
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(bits, Bits(x));
}

TEST_F(MathcodecSearch, IntegerGridOfSevenSeventeen) {
  std::mt19937_64 rng(7);
  mcvec<i64> x;
  // The values are 7 modulo 10, so subtracting 7 and dividing by 10 leaves integers below 100000.
  for (int i = 0; i < 400; ++i) x.push_back(7 + 10 * static_cast<i64>(rng() % 100000));
  const auto [list, bits] = mc::m2::search_pipeline(x, {});
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], Stage(2, 10, 7));
  EXPECT_LT(bits, Bits(x));
  mcvec<i64> neg = x;
  // -3 is 7 - 10, still on the grid at index -1. The offset must stay the non-negative remainder 7
  // and not follow the new minimum.
  neg[0] = -3;
  const auto [list2, bits2] = mc::m2::search_pipeline(neg, {});
  ASSERT_FALSE(list2.empty());
  EXPECT_EQ(list2[0], Stage(2, 10, 7));
}

TEST_F(MathcodecSearch, SmoothColumnTakesADelta) {
  mcvec<i64> x;
  // Neighbours differ by 3(2i + 1), that is 3, 9, 15 up to 2991, while the values themselves
  // exceed a million; a delta therefore shrinks the numbers sharply.
  for (i64 i = 0; i < 500; ++i) x.push_back(1000000 + 3 * i * i);
  const auto [list, bits] = mc::m2::search_pipeline(x, {});
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].type, 0);
  EXPECT_LT(bits, Bits(x) - 0.5);
  // The list applied again gives the cost it was priced at.
  mcvec<i64> y = x;
  double charges = 0;
  for (const TStage& s : list) charges += mc::m2::stage_apply(s, y);
  EXPECT_DOUBLE_EQ(charges + Bits(y), bits);
}

// Every stage the search keeps (before a final dictionary) saved at least
// half a bit over the list without it.
TEST_F(MathcodecSearch, EveryKeptStageGainsHalfABit) {
  std::mt19937_64 rng(11);
  for (int shape = 0; shape < 4; ++shape) {
    mcvec<i64> x;
    i64 v = 0;
    for (int i = 0; i < 300; ++i) {
      const i64 r = static_cast<i64>(rng() % 50);
      // Shape 0 is independent noise, 1 a non-decreasing walk, 2 a grid of step 30 from 1000, and
      // 3 a walk with steps from -700 to 770.
      v = shape == 0 ? r : shape == 1 ? v + r : shape == 2 ? 1000 + 30 * r : v + 30 * r - 700;
      x.push_back(v);
    }
    const auto [list, bits] = mc::m2::search_pipeline(x, {});
    double prev = Bits(x);
    mcvec<i64> y = x;
    double charges = 0;
    for (const TStage& s : list) {
      charges += mc::m2::stage_apply(s, y);
      const double now = charges + Bits(y);
      // A dictionary is exempt from the half-bit rule, but prev still takes its cost, so that the
      // final prev is the price of the whole list.
      if (s.type != 1) {
        EXPECT_LT(now, prev - 0.5) << shape;
      }
      prev = now;
    }
    EXPECT_DOUBLE_EQ(prev, bits) << shape;
  }
}

TEST_F(MathcodecSearch, RationalGridNeedsEightDistinctValues) {
  mcvec<i64> seven;
  for (int i = 0; i < 70; ++i) seven.push_back((i % 7) * 3);
  i64 num = -1;
  i64 den = -1;
  // The counter is read first because a refused call must still be counted, while num and den keep
  // their -1.
  const u64 calls = mc::m2::g_rat_n;
  EXPECT_FALSE(mc::m2::rat_candidate_(seven, num, den));
  EXPECT_EQ(mc::m2::g_rat_n, calls + 1);
  EXPECT_EQ(num, -1);
  EXPECT_EQ(den, -1);
  // Beyond 2^51 the test gives up as well.
  mcvec<i64> wide;
  // Twenty distinct values pass the count of eight, which leaves their size as the reason for
  // refusal.
  for (i64 i = 0; i < 20; ++i) wide.push_back((i64{1} << 52) + i * 10);
  EXPECT_FALSE(mc::m2::rat_candidate_(wide, num, den));
}

// Columns of round(k x N / L): the tolerant detector finds the step when
// the sorted sample's gaps are a few steps each, and the proposal turns it
// into the smallest exact fraction, which the search then takes first.
TEST_F(MathcodecSearch, RationalGridOfRoundedMultiples) {
  struct Case {
    i64 num;
    i64 den;
    u64 range;  // k is drawn from 0 .. range - 1
    bool found;
  } cases[] = {
      {301, 2, 20, true},
      {301, 3, 40, true},
      {3001, 3, 40, true},
      // The tolerant test needs an approximate divisor above 12: gaps of
      // 2 and 3 never give one.
      {5, 2, 40, false},
      // Gaps of many steps carry too much rounding noise for the divisor.
      {301, 2, 100000, false},
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(5);
    mcvec<i64> x;
    // With 301/3, k = 1, 2, 3 gives 100, 201, 301: the gaps alternate around 100.33, so an exact
    // common divisor would miss the step.
    for (int i = 0; i < 400; ++i) x.push_back(mc::tv::round_div(static_cast<i64>(rng() % c.range) * c.num, c.den));
    i64 num = 0;
    i64 den = 0;
    EXPECT_EQ(mc::m2::rat_candidate_(x, num, den), c.found) << c.num << "/" << c.den;
    // The flag must be down again after a hit as well as after a miss.
    EXPECT_FALSE(mc::m2::g_int_tolerant);
    if (!c.found) continue;
    EXPECT_EQ(num, c.num);
    EXPECT_EQ(den, c.den);
    const auto [list, bits] = mc::m2::search_pipeline(x, {});
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], Stage(3, c.num, c.den));
    mcvec<i64> y = x;
    double charges = 0;
    for (const TStage& s : list) charges += mc::m2::stage_apply(s, y);
    EXPECT_DOUBLE_EQ(charges + Bits(y), bits);
    EXPECT_LT(bits, Bits(x) - 0.5);
  }
}

// Multiples of 12 plus 3 over a few distinct values: the grid is accepted,
// and a dictionary after it is cheaper still. Within 0.2 % plus 64 bits
// of the dictionary the grid alone is returned; beyond, the dictionary.
TEST_F(MathcodecSearch, ChainPreferredToANearDictionary) {
  struct Case {
    int distinct;
    u64 spread;
    int rows;
    bool chain;
  } cases[] = {{45, 1024, 113, true}, {60, 100000, 100, false}};
  for (const Case& c : cases) {
    std::mt19937_64 rng(1);
    mcvec<i64> pool;
    for (int d = 0; d < c.distinct; ++d) pool.push_back(static_cast<i64>(rng() % c.spread));
    mcvec<i64> x;
    // Rows repeat a small pool of indices, which is what makes a dictionary worthwhile after the
    // grid.
    for (int i = 0; i < c.rows; ++i) x.push_back(3 + 12 * pool[rng() % static_cast<u64>(c.distinct)]);
    mcvec<i64> y = x;
    const double chain = mc::m2::stage_apply(Stage(2, 12, 3), y) + Bits(y);
    const double dict = chain - Bits(y) + mc::m2::stage_apply(Stage(1), y) + Bits(y);
    // The dictionary has to win by more than the half-bit margin; otherwise the case would not
    // exercise the preference at all.
    ASSERT_LT(dict, chain - 0.5) << c.distinct;
    // Confirms that the case lies on the intended side of the limit. For a dictionary price of
    // 10000 bits, the grid alone is preferred up to 10084.
    EXPECT_EQ(chain <= dict * 1.002 + 64, c.chain) << c.distinct;
    const auto [list, bits] = mc::m2::search_pipeline(x, {});
    if (c.chain) {
      EXPECT_EQ(list, (mcvec<TStage>{Stage(2, 12, 3)}));
      EXPECT_DOUBLE_EQ(bits, chain);
    } else {
      EXPECT_EQ(list, (mcvec<TStage>{Stage(2, 12, 3), Stage(1)}));
      EXPECT_DOUBLE_EQ(bits, dict);
    }
  }
}

TEST_F(MathcodecSearch, StageCharges) {
  struct Case {
    TStage stage;
    double charge;
  };
  TStage grid0 = Stage(23);
  grid0.rec.kind = 3;
  grid0.rec.arg = 8;
  grid0.rec.w0 = std::bit_cast<u64>(0.5);
  TStage grid_neg0 = grid0;
  // Minus zero has a non-zero bit pattern but is charged like zero, 81 bits. NaN and 0.25 both pay
  // the full 144, so the test is on the value, not on the bits.
  grid_neg0.rec.w1 = std::bit_cast<u64>(-0.0);
  TStage grid_nan = grid0;
  grid_nan.rec.w1 = std::bit_cast<u64>(std::numeric_limits<double>::quiet_NaN());
  TStage grid_c = grid0;
  grid_c.rec.w1 = std::bit_cast<u64>(0.25);
  const Case cases[] = {{Stage(0), 16}, {grid0, 81}, {grid_neg0, 81}, {grid_nan, 144}, {grid_c, 144}};
  for (const Case& c : cases) {
    mcvec<i64> x;
    mcvec<mcvec<i64>> none;
    const double side = c.stage.type == 23 ? 1 : 0;  // an empty "ulp" stream
    EXPECT_EQ(mc::m2::stage_apply(c.stage, x), c.charge + side) << c.stage.type;
  }
  mcvec<i64> x = {5, 15, 25};
  // 5, 15 and 25 are 5 + 10k for k = 0, 1, 2. No row is off the grid, so the extra term is the
  // price of three zeros.
  EXPECT_EQ(mc::m2::stage_apply(Stage(2, 10, 5), x), 80 + Bits({0, 0, 0}));
  // The call above overwrote x, so the column is filled again.
  x = {5, 15, 25};
  EXPECT_EQ(mc::m2::stage_apply(Stage(3, 10, 1), x), 144 + Bits({0, 0, 0}));
}

TEST_F(MathcodecSearch, StagesText) {
  TStage grid = Stage(23);
  grid.rec.w0 = std::bit_cast<u64>(0.5);
  grid.rec.w1 = std::bit_cast<u64>(0.25);
  TStage conveq = Stage(24);
  conveq.keys.push_back({8, 2, 3, 0, 0});
  conveq.digits = 4;
  EXPECT_EQ(mc::m2::stages_str({}), " raw");
  // A lone stage of type 5 prints the same text as an empty list.
  EXPECT_EQ(mc::m2::stages_str({Stage(5)}), " raw");
  EXPECT_EQ(mc::m2::stages_str({Stage(0), Stage(1), Stage(2, 10, 7), Stage(3, 10, 3), Stage(22)}),
            " delta pool intgrid(10,7) ratgrid(10/3) bits");
  EXPECT_EQ(mc::m2::stages_str({grid, conveq}), " grid(0.5 c=0.25) conveq(seg2.s3, 1e-4)");
}

TEST_F(MathcodecSearch, SandboxRefGrowsTheTables) {
  mc::m2::sandbox().ref(2, 1, {4, 5});
  // This reference is not used after ResetState; the last check fetches the table again through
  // sandbox().
  const auto& values = mc::m2::sandbox().fwd.model.values;
  // Storing at [2][1] must grow the outer table to 3 entries and the inner one to 2.
  ASSERT_EQ(values.size(), 3u);
  ASSERT_EQ(values[2].size(), 2u);
  EXPECT_EQ(values[2][1], (mcvec<i64>{4, 5}));
  mc::ResetState();
  EXPECT_TRUE(mc::m2::sandbox().fwd.model.values.empty());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
