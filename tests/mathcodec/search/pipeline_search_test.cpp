/*
 * Searches for cheap stage pipelines on generated columns and checks both the chosen stages and
 * the price. The search starts from the base stages, tries fixed extra stages and those of an
 * optional generator up to a depth limit, and returns a Pipe. Its cost must agree with pipe_cost,
 * which prices the same stages on the original column. Some tests set global switches before
 * searching and leave the cleanup to the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/search/pipeline_search.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::m2::Pipe;
using mc::m2::dtx::CandGen;
using mc::m2::dtx::Sand;
using mc::tv::Key;
using mc::tv::TStage;

TStage Stage(int type, i64 a = 0, i64 b = 0) {
  TStage s;
  s.type = type;
  s.a = a;
  s.b = b;
  return s;
}

TStage Keyed(int type, int cls, int slot) {
  TStage s = Stage(type);
  Key k;
  k.a = cls;
  k.b = slot;
  s.keys = {k};
  return s;
}

// Expected prices are built from the same estimate the search uses, so the tests check how prices
// add up and not their absolute size.
double Bits(const mcvec<i64>& x) { return mc::m2::scost(x.data(), x.size(), false); }

const mcvec<TStage> kNone;

class MathcodecPipe : public ::testing::Test {
 protected:
  // This runs even when an ASSERT leaves the test early, so the cleanup of the global switches
  // belongs here and not at the end of a test body.
  void TearDown() override { mc::ResetState(); }
  Sand sb;
};

TEST_F(MathcodecPipe, EmptyPipeCostsTheSentinel) {
  const Pipe p;
  EXPECT_TRUE(p.stages.empty());
  // The sentinel is so large that a real price compares below it.
  EXPECT_EQ(p.cost, 1e300);
}

TEST_F(MathcodecPipe, DepthZeroAndSingleValueKeepTheBase) {
  const mcvec<i64> col = {4, 8, 15, 16, 23, 42, 4, 8, 15, 16};
  const mcvec<TStage> base = {Stage(5)};
  mcvec<i64> shifted = col;
  for (i64& v : shifted) v -= 1;
  const Pipe none = mc::m2::dtx::search_pipeline_x(sb, col, base, kNone, nullptr, 0);
  EXPECT_EQ(none.stages, base);
  // With zero parameters the base stage lowers these values by one. The 32 is 16 for having a
  // stage plus 16 for its parameters.
  EXPECT_EQ(none.cost, Bits(shifted) + 32);
  const mcvec<i64> same(40, 7);
  const Pipe flat = mc::m2::dtx::search_pipeline_x(sb, same, kNone, kNone, nullptr, 6);
  EXPECT_TRUE(flat.stages.empty());
  EXPECT_EQ(flat.cost, Bits(same));
}

TEST_F(MathcodecPipe, DivmodOnTheCommonGrid) {
  // Residues 0 and 3 of 10, also with a negative first value.
  const struct {
    // The negative first value needs floored division: -7 is 3 + 10 * -1, so it shares remainder 3
    // with the other rows. Truncation would give it remainder -7 and spoil the grid.
    i64 first;
    i64 rem;
  } cases[] = {{10, 0}, {-7, 3}};
  for (const auto& c : cases) {
    std::mt19937_64 rng(11);
    mcvec<i64> col = {c.first};
    for (int i = 0; i < 300; ++i) col.push_back(c.rem + 10 * static_cast<i64>(rng() % 50000));
    mc::m2::dtx::g_no_rat = true;
    const Pipe p = mc::m2::dtx::search_pipeline_x(sb, col, kNone, kNone, nullptr, 6);
    ASSERT_FALSE(p.stages.empty());
    EXPECT_EQ(p.stages[0], Stage(2, 10, c.rem)) << c.first;
    EXPECT_EQ(p.cost, mc::m2::dtx::pipe_cost(sb, p.stages, col));
  }
}

TEST_F(MathcodecPipe, StepAndDictionaryRules) {
  // Both limits are strict about their edge: a saving of exactly 0.5 on 100 is refused, and the
  // first price may exceed the second by about 6.6 % but not by 6.7 %.
  EXPECT_FALSE(mc::m2::dtx::gains_step(99.5, 100));
  EXPECT_TRUE(mc::m2::dtx::gains_step(99.499, 100));
  EXPECT_TRUE(mc::m2::dtx::prefers_greedy(1066, 1000));
  EXPECT_FALSE(mc::m2::dtx::prefers_greedy(1067, 1000));
}

TEST_F(MathcodecPipe, EqualPricesKeepTheEarlierCandidate) {
  // Two identical key columns: the generated stage is listed before the
  // fixed extra one and wins the tie.
  std::mt19937_64 rng(5);
  mcvec<i64> key;
  mcvec<i64> col;
  for (int i = 0; i < 200; ++i) {
    key.push_back(static_cast<i64>(rng() % 1000000));
    col.push_back(key.back() + static_cast<i64>(rng() % 3));
  }
  sb.ref(0, 0, key);
  sb.ref(0, 1, key);
  const CandGen gen = [](const mcvec<i64>&, mcvec<TStage>& out) { out.push_back(Keyed(4, 0, 1)); };
  const mcvec<TStage> extra = {Keyed(4, 0, 0)};
  mc::m2::dtx::g_no_rat = true;
  const Pipe p = mc::m2::dtx::search_pipeline_x(sb, col, kNone, extra, &gen, 6);
  ASSERT_FALSE(p.stages.empty());
  EXPECT_EQ(p.stages[0], Keyed(4, 0, 1));
  // Without the generator the list order alone decides. Slot 1 won above and slot 0 wins here, so
  // the tie does not depend on the slot number.
  const mcvec<TStage> both = {Keyed(4, 0, 0), Keyed(4, 0, 1)};
  const Pipe q = mc::m2::dtx::search_pipeline_x(sb, col, kNone, both, nullptr, 6);
  EXPECT_EQ(q.stages[0], Keyed(4, 0, 0));
}

TEST_F(MathcodecPipe, KeyRankOverIdsOnlyWhereTheColumnIsAnIdList) {
  // A dictionary's index column (0 a new entry, else 1 + an earlier one)
  // keyed on a column that names the entry. After a delta the column is no
  // id list: the key-rank stage over ids cannot apply there and must not
  // be tried, at the start or at a later step.
  std::mt19937_64 rng(3);
  mcvec<i64> key;
  mcvec<i64> index;
  i64 entries = 0;
  mcvec<i64> entry_of_key(50, -1);
  for (int i = 0; i < 600; ++i) {
    const auto k = static_cast<i64>(rng() % 50);
    key.push_back(k);
    // The reference lets the entry number be stored after the row is written, so a first
    // occurrence gives 0 and later ones the entry plus 1. Keys 7, 7, 9, 7, 9 give 0, 1, 0, 1, 2.
    i64& e = entry_of_key[static_cast<u64>(k)];
    index.push_back(e < 0 ? 0 : e + 1);
    if (e < 0) e = entries++;
  }
  sb.ref(0, 0, key);
  TStage rank = Keyed(28, 0, 0);
  rank.byte4 = 1;
  rank.num = 16;
  const mcvec<TStage> extra = {rank};
  const Pipe on_ids = mc::m2::dtx::search_pipeline_x(sb, index, kNone, extra, nullptr, 2);
  ASSERT_FALSE(on_ids.stages.empty());
  EXPECT_EQ(on_ids.stages[0].type, 28);
  // The delta is part of the base and stays in front, so the searched steps see differences, which
  // can be negative.
  const Pipe after_delta = mc::m2::dtx::search_pipeline_x(sb, index, {Stage(0)}, extra, nullptr, 2);
  for (const TStage& st : after_delta.stages) EXPECT_NE(st.type, 28);
}

TEST_F(MathcodecPipe, EmptyGeneratorBehindAPointerThrows) {
  // A null pointer means no generator, but a pointer to an empty function is called. A caller with
  // nothing to generate must pass nullptr.
  const CandGen empty;
  const mcvec<i64> col = {1, 2, 3};
  EXPECT_THROW(mc::m2::dtx::search_pipeline_x(sb, col, kNone, kNone, &empty, 6), std::bad_function_call);
}

TEST_F(MathcodecPipe, PipeCostOutputs) {
  const mcvec<i64> col = {3, 5, 9, 9, 12};
  // Both outputs start with a stale value to show that they are replaced. Without a flagged stage
  // lat ends up empty.
  mcvec<i64> res = {1};
  mcvec<i64> lat = {1};
  EXPECT_EQ(mc::m2::dtx::pipe_cost(sb, kNone, col, &res, &lat), Bits(col));
  EXPECT_EQ(res, col);
  EXPECT_TRUE(lat.empty());
  TStage delta = Stage(0);
  // The flag makes lat receive the column as it stands after this stage: 3, 5, 9, 9, 12 becomes 3,
  // 2, 4, 0, 3. The next stage then lowers each value by one to give res. The delta costs 16 and
  // the other stage 32.
  delta.flag = true;
  const mcvec<TStage> st = {delta, Stage(5)};
  EXPECT_EQ(mc::m2::dtx::pipe_cost(sb, st, col, &res, &lat), 16 + 32 + Bits({2, 1, 3, -1, 2}));
  EXPECT_EQ(lat, (mcvec<i64>{3, 2, 4, 0, 3}));
  EXPECT_EQ(res, (mcvec<i64>{2, 1, 3, -1, 2}));
}

TEST_F(MathcodecPipe, ExtrapolatedCost) {
  std::mt19937_64 rng(3);
  mcvec<i64> col;
  mcvec<i64> key;
  for (int i = 0; i < 400; ++i) {
    key.push_back(static_cast<i64>(i % 3));
    col.push_back(static_cast<i64>(rng() % 1000));
  }
  sb.ref(0, 0, key);
  TStage split = Keyed(7, 0, 0);
  split.list_b = {0, 1};
  const mcvec<TStage> st = {split};
  const double c = mc::m2::dtx::pipe_cost(sb, st, col);
  const double plain = mc::m2::dtx::pipe_cost(sb, kNone, col);
  // A scale this close to one leaves the price alone. At 4 a pipeline with a split grows by the
  // full factor, while a column of 127 rows is not extrapolated at all.
  mc::m2::dtx::g_kr_scale = 1.05;
  EXPECT_EQ(mc::m2::dtx::pipe_cost_ext(sb, st, col), c);
  mc::m2::dtx::g_kr_scale = 4.0;
  EXPECT_EQ(mc::m2::dtx::pipe_cost_ext(sb, st, col), c * 4);
  const mcvec<i64> short_col(col.begin(), col.begin() + 127);
  EXPECT_EQ(mc::m2::dtx::pipe_cost_ext(sb, kNone, short_col), mc::m2::dtx::pipe_cost(sb, kNone, short_col));
  // Without a split the growth lies between the fourth root and the scale.
  const double grown = mc::m2::dtx::pipe_cost_ext(sb, kNone, col);
  // The fourth root of the scale 4 is the square root of 2; the tiny factors only allow for
  // rounding.
  EXPECT_GE(grown, plain * std::sqrt(2.0) * (1 - 1e-12));
  EXPECT_LE(grown, plain * 4 * (1 + 1e-12));
}

TEST_F(MathcodecPipe, DeterministicPowerOfTwo) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole exponents must be exact down to the smallest subnormal, 2^-1074, and below that the
  // result is 0. Exponents above 1023 give infinity, even 1023.5, whose true value of about
  // 1.27e308 would still fit a double.
  const struct {
    double x;
    double want;
  } exact[] = {{0, 1}, {3, 8}, {-2, 0.25}, {1023, 0x1p1023}, {1023.5, inf}, {-1074, 0x1p-1074},
               {-1030, 0x1p-1030}, {-1075, 0}, {1024, inf}};
  for (const auto& c : exact) EXPECT_EQ(mc::m2::dtx::exp2_det(c.x), c.want) << c.x;
  EXPECT_NEAR(mc::m2::dtx::exp2_det(0.5), std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(mc::m2::dtx::exp2_det(-0.25), std::pow(2.0, -0.25), 1e-15);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
