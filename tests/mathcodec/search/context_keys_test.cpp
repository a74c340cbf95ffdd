/*
 * Runs the context split search and the linear prediction proposals on small synthetic columns and
 * checks the stages they return. Columns are registered in the sandbox under class 0 and a slot,
 * and keys built by K name them again. The split search gets a base pipeline, a target column and
 * candidate keys, and returns the base with a type 7 stage appended, or the base alone. Linear
 * prediction goes through a generator that proposes type 25 stages holding a fraction and one key.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "coders/mathcodec/search/context_keys.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/search/linear_prediction.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::m2::dtx::Sand;
using mc::tv::Key;
using mc::tv::TStage;

// The class and slot must match the first two arguments of sb.ref, or the key names another
// column.
Key K(int slot) {
  Key k;
  k.a = 0;
  k.b = slot;
  return k;
}

const mcvec<TStage> kNone;

// The test framework builds a new fixture for each test, so the columns and the seeded noise start
// afresh. Within a test, an added or reordered Noise call changes all values drawn after it.
class MathcodecCtx : public ::testing::Test {
 protected:
  void TearDown() override { mc::ResetState(); }
  Sand sb;
  std::mt19937_64 rng{17};

  i64 Noise(i64 span) { return static_cast<i64>(rng() % static_cast<u64>(span)); }
  // A column whose spread follows its key: key v gives values around v x 1000.
  mcvec<i64> Follows(const mcvec<i64>& key) {
    mcvec<i64> col;
    for (const i64 v : key) col.push_back(v * 1000 + Noise(4));
    return col;
  }
};

TEST_F(MathcodecCtx, SplitMustSaveMoreThanOnePercent) {
  EXPECT_FALSE(mc::m2::dtx::ctx_pays(1000, 1000, 990));
  EXPECT_TRUE(mc::m2::dtx::ctx_pays(1000, 1000, 989.99));
  // The percentage is taken of the second argument: 950 - 940 saves 10, exactly 1 % of 1000, which
  // is not enough, although 940 is below 99 % of 950.
  EXPECT_FALSE(mc::m2::dtx::ctx_pays(950, 1000, 940));
}

TEST_F(MathcodecCtx, SplitsOnTheInformativeKey) {
  mcvec<i64> flat(600, 5);
  mcvec<i64> two;
  for (int i = 0; i < 600; ++i) two.push_back(Noise(2) * 7);
  mcvec<i64> col;
  // Rows with key 0 hold 0..3 and rows with key 7 hold 1000000..1999999, so coding the two groups
  // apart is far cheaper than coding the mixture.
  for (const i64 v : two) col.push_back(v == 0 ? Noise(4) : 1000000 + Noise(1000000));
  sb.ref(0, 0, flat);               // one value: never a key
  sb.ref(0, 1, mcvec<i64>(599, 1));  // another length: skipped
  sb.ref(0, 2, two);
  const mcvec<TStage> base = {TStage{}};
  const mcvec<TStage> out = mc::m2::dtx::try_ctx(sb, base, col, {K(0), K(1), K(2)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], base[0]);
  EXPECT_EQ(out[1].type, 7);
  EXPECT_EQ(out[1].keys, (mcvec<Key>{K(2)}));
  EXPECT_EQ(out[1].list_b, (mcvec<i64>{0, 7}));
  EXPECT_EQ(mc::m2::dtx::try_ctx(sb, base, col, {}), base);
  EXPECT_EQ(mc::m2::dtx::try_ctx(sb, base, col, {K(0), K(1)}), base);
}

TEST_F(MathcodecCtx, KeysBeyondFourThousandValuesAreSkipped) {
  // 4001 distinct keys in a column that follows them exactly.
  mcvec<i64> key;
  // Each of the 4001 keys occurs twice. Asking ctx_groups as well shows that the grouping itself
  // refuses the key, not just the price comparison.
  for (int i = 0; i < 8002; ++i) key.push_back((i % 4001) * 3);
  mcvec<i64> col;
  for (const i64 v : key) col.push_back(v % 2 == 0 ? Noise(4) : 1000000 + Noise(1000000));
  sb.ref(0, 0, key);
  EXPECT_EQ(mc::m2::dtx::try_ctx(sb, kNone, col, {K(0)}), kNone);
  EXPECT_FALSE(mc::m2::dtx::ctx_groups(sb, K(0), key.size()).ok);
}

TEST_F(MathcodecCtx, ThirtyTwoMostFrequentValuesGetContexts) {
  // Values 0..39 fifty times each, 35..39 eighty times: the 32 listed are
  // 35..39 and then 0..26 (ties by smaller value).
  mcvec<i64> key;
  for (i64 v = 0; v < 40; ++v) key.insert(key.end(), v >= 35 ? 80 : 50, v);
  std::shuffle(key.begin(), key.end(), rng);
  sb.ref(0, 0, key);
  const mcvec<TStage> out = mc::m2::dtx::try_ctx(sb, kNone, Follows(key), {K(0)});
  ASSERT_EQ(out.size(), 1u);
  mcvec<i64> want;
  for (i64 v = 0; v <= 26; ++v) want.push_back(v);
  for (i64 v = 35; v < 40; ++v) want.push_back(v);
  EXPECT_EQ(out[0].list_b, want);
  const mc::m2::dtx::CtxGroups& g = mc::m2::dtx::ctx_groups(sb, K(0), key.size());
  ASSERT_TRUE(g.ok);
  // Group 32 collects the rows whose value is not listed, here 27..34. Groups are numbered by
  // frequency while list_b is sorted by value: 35 is group 0, 39 is group 4, 0 is group 5 and 26
  // is group 31.
  EXPECT_EQ(g.ng, 33u);
  for (u64 r = 0; r < key.size(); ++r) {
    const i64 v = key[r];
    const int want_ctx = v >= 35 ? static_cast<int>(v - 35) : v <= 26 ? static_cast<int>(v + 5) : 32;
    ASSERT_EQ(g.ctx[r], want_ctx) << v;
  }
  // Exactly 32 distinct values leave nothing unlisted, so no rest group is added.
  mcvec<i64> small;
  for (int i = 0; i < 320; ++i) small.push_back(i % 32);
  sb.ref(0, 1, small);
  EXPECT_EQ(mc::m2::dtx::ctx_groups(sb, K(1), small.size()).ng, 32u);
  // Cached per key, rebuilt for another row count.
  EXPECT_FALSE(mc::m2::dtx::ctx_groups(sb, K(1), 10).ok);
  EXPECT_TRUE(mc::m2::dtx::ctx_groups(sb, K(1), small.size()).ok);
}

TEST_F(MathcodecCtx, ScreeningPassesOnlyPositiveSavings) {
  mcvec<i64> random_key;
  mcvec<i64> good_key;
  for (int i = 0; i < 800; ++i) {
    random_key.push_back(Noise(2));
    good_key.push_back(Noise(3));
  }
  const mcvec<i64> col = Follows(good_key);
  sb.ref(0, 0, random_key);
  sb.ref(0, 1, mcvec<i64>(800, 4));
  sb.ref(0, 2, good_key);
  const mcvec<Key> keys = {K(0), K(1), K(2)};
  const mcvec<TStage> out = mc::m2::dtx::try_ctx_screened(sb, kNone, col, keys);
  EXPECT_EQ(out, mc::m2::dtx::try_ctx(sb, kNone, col, {K(2)}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].keys, (mcvec<Key>{K(2)}));
  // No key with a saving: unchanged.
  const mcvec<i64> unrelated = Follows(random_key);
  // Naming a key twice must not turn a useless key into a split.
  EXPECT_EQ(mc::m2::dtx::try_ctx_screened(sb, kNone, Follows(good_key), {K(0), K(1), K(0)}).size(), 0u);
  EXPECT_EQ(mc::m2::dtx::try_ctx_screened(sb, kNone, unrelated, {K(2), K(1), K(2)}).size(), 0u);
}

TEST_F(MathcodecCtx, ScreeningNeedsSixteenRows) {
  // A key the decoder cannot resolve shows whether keys were looked at.
  Key bad;
  bad.kind = 9;
  const mcvec<i64> fifteen(15, 3);
  EXPECT_EQ(mc::m2::dtx::try_ctx_screened(sb, kNone, fifteen, {bad}), kNone);
  EXPECT_EQ(mc::m2::dtx::try_ctx_screened(sb, kNone, fifteen, {bad, bad, bad}), kNone);
  const mcvec<i64> sixteen(16, 3);
  EXPECT_THROW(mc::m2::dtx::try_ctx_screened(sb, kNone, sixteen, {bad}), std::runtime_error);
  // The plain search has no such row minimum and resolves the key even for fifteen rows.
  EXPECT_THROW(mc::m2::dtx::try_ctx(sb, kNone, fifteen, {bad}), std::runtime_error);
  // Stages that change the row count end the trial too.
  TStage split;
  // The bad key would throw if it were resolved, so getting the base back unchanged proves that
  // the trial ended before any key was read.
  split.type = 7;
  split.keys = {K(0)};
  split.list_b = {0};
  sb.ref(0, 0, mcvec<i64>(16, 0));
  EXPECT_EQ(mc::m2::dtx::try_ctx_screened(sb, {split}, sixteen, {bad}), (mcvec<TStage>{split}));
}

// Linear prediction: y from key columns of the same rows.
class MathcodecLinpred : public MathcodecCtx {
 protected:
  // Registers keys[i] under slot i, replacing what an earlier call put there. The generator is
  // made for y.size() rows and then run on y itself; k limits the number of proposals.
  mcvec<TStage> Propose(const mcvec<mcvec<i64>>& keys, const mcvec<i64>& y, u64 k) {
    mcvec<Key> ks;
    for (u64 i = 0; i < keys.size(); ++i) {
      sb.ref(0, static_cast<int>(i), keys[i]);
      ks.push_back(K(static_cast<int>(i)));
    }
    const mc::m2::dtx::CandGen gen = mc::m2::dtx::linpred_extra(sb, ks, y.size(), k);
    mcvec<TStage> out;
    gen(y, out);
    return out;
  }
};

TEST_F(MathcodecLinpred, FactorFromTheSlope) {
  // The expected factor is num / den. The first sums are 33 and 22, which reduce to 3/2. In the
  // second case least squares through the origin gives 328 / 114 = 164/57, whereas the sums would
  // give 18/4. In the third, 3141 / 1000 is replaced by the close small fraction 22/7.
  const struct {
    const char* name;
    mcvec<i64> x;
    mcvec<i64> y;
    i64 num;
    i64 den;
  } cases[] = {
      {"three halves of the sums", {2, 4, 6, 10}, {3, 6, 9, 15}, 3, 2},
      {"least squares with a negative", {-10, 1, 2, 3}, {-30, 2, 4, 6}, 164, 57},
      {"pi stops before a denominator of 106", {100, 200, 300, 400}, {314, 628, 942, 1257}, 22, 7},
  };
  for (const auto& c : cases) {
    const mcvec<TStage> out = Propose({c.x}, c.y, 6);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].type, 25) << c.name;
    EXPECT_EQ(out[0].a, c.num) << c.name;
    EXPECT_EQ(out[0].b, c.den) << c.name;
    EXPECT_EQ(out[0].keys, (mcvec<Key>{K(0)})) << c.name;
  }
}

// A factor of one and a slope of 2e9 fit exactly and are still refused. A constant column or key
// has no variance and so no correlation, and a key must have as many rows as y.
TEST_F(MathcodecLinpred, NoStage) {
  const struct {
    const char* name;
    mcvec<i64> x;
    mcvec<i64> y;
  } cases[] = {
      {"factor one", {5, 9, 14}, {5, 9, 14}},
      {"slope 2e9", {1, 2, 3}, {2000000000, 4000000000, 6000000000}},
      {"constant column", {1, 2, 3}, {4, 4, 4}},
      {"constant key", {3, 3, 3}, {1, 2, 3}},
      {"key of another length", {1, 2}, {2, 4, 6}},
  };
  for (const auto& c : cases) EXPECT_TRUE(Propose({c.x}, c.y, 6).empty()) << c.name;
  EXPECT_TRUE(Propose({{1, 2, 3}}, {2, 4}, 6).empty());
  EXPECT_TRUE(Propose({}, {2, 4, 6}, 6).empty());
}

TEST_F(MathcodecLinpred, StrongestKeysFirst) {
  mcvec<i64> y;
  for (int i = 0; i < 300; ++i) y.push_back(100 + Noise(1000));
  // Key i is 2y plus noise growing with i: weaker correlation down the list.
  mcvec<mcvec<i64>> keys(10);
  // Filling from the back puts the exact 2y in slot 9, noise of 0..300 in slot 8 and 0..600 in
  // slot 7. The expected order 9, 8, 7 therefore cannot come from the order of the key list.
  for (u64 i = 0; i < 10; ++i) {
    for (const i64 v : y) keys[9 - i].push_back(2 * v + Noise(1 + static_cast<i64>(i) * 300));
  }
  const mcvec<TStage> out = Propose(keys, y, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].keys, (mcvec<Key>{K(9)}));
  EXPECT_EQ(out[1].keys, (mcvec<Key>{K(8)}));
  EXPECT_EQ(out[2].keys, (mcvec<Key>{K(7)}));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
