#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "coders/mathcodec/slots/numeric_plan.h"
#include "tests/mathcodec/numplan_fixture.h"


namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {
using mc::m2::dtx::NumPlan;
using mc::m2::dtx::NumState;
using mc::tv::Key;

// A fixed pseudo-random sequence, so that columns have content to code.
struct Lcg {
  u64 s = 12345;
  i64 next(i64 lo, i64 hi) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return lo + static_cast<i64>((s >> 33) % static_cast<u64>(hi - lo + 1));
  }
};

// A column of whole 64-row windows, window w a multiple of gcds[w] with
// exactly that gcd.
mcvec<i64> windows_of(const mcvec<i64>& gcds) {
  mcvec<i64> col;
  for (const i64 g : gcds) {
    for (i64 r = 0; r < 64; ++r) col.push_back(g * (1 + r % 7));
  }
  return col;
}

mcvec<i64> repeat(std::initializer_list<std::pair<i64, int>> runs) {
  mcvec<i64> out;
  for (const auto& [v, n] : runs) out.insert(out.end(), static_cast<u64>(n), v);
  return out;
}

class NumScreenTest : public NumPlanFixture {
 protected:
  // The class's state as plan_class has it after resetting the columns.
  NumState& State(const mcvec<mc::tv::Fmt>& fmts, const mcvec<mcvec<i64>>& cols) {
    Start(fmts, cols);
    state = std::make_unique<NumState>(td, 0, plan);
    mc::tv::Decoder& m = state->model();
    m.lat_i.resize(1);
    m.lat_d.resize(1);
    m.inter.resize(1);
    m.lat_i[0].assign(3, {});
    m.lat_d[0].assign(3, {});
    m.inter[0].assign(fmts.size(), {});
    return *state;
  }

  // Eighths (the odd ones need three decimals) in rows 0..499, then cents
  // that are no multiple of a quarter, so that neither era is exact at the
  // other's denominator.
  static mcvec<i64> eighths_then_cents() {
    Lcg rng;
    mcvec<i64> col;
    for (int r = 0; r < 1000; ++r) {
      if (r < 500) {
        col.push_back(Bits(static_cast<double>(rng.next(80, 400)) / 8));
      } else {
        i64 j = rng.next(1000, 5000);
        if (j % 25 == 0) ++j;
        col.push_back(Bits(static_cast<double>(j) / 100));
      }
    }
    return col;
  }

  // Two-decimal cents in the sampled rows of every window; on the other rows
  // every fifth value is below 1 with a third decimal, so the column prints
  // with three decimals, which lets a window's quantum reach 100.
  static mcvec<i64> cents_with_mils() {
    Lcg rng;
    mcvec<i64> col;
    for (int r = 0; r < 1000; ++r) {
      const bool sampled = r % 64 % 5 == 0;
      if (!sampled && r % 5 == 2) {
        col.push_back(Bits(static_cast<double>(2 * rng.next(50, 499) + 1) / 1000));
      } else {
        col.push_back(Bits(static_cast<double>(rng.next(1000, 5000)) / 100));
      }
    }
    return col;
  }

  NumPlan plan;
  std::unique_ptr<NumState> state;
};

TEST(NumScreen, WindowGcds) {
  mcvec<i64> col = windows_of({6, 1});
  col[64] = INT64_MIN;  // the magnitude of -2^63 still has a gcd with 1
  col.resize(col.size() + 63, 5);  // a partial window has no gcd
  EXPECT_EQ(mc::m2::dtx::window_gcds(col), (mcvec<i64>{6, 1}));
  EXPECT_EQ(mc::m2::dtx::window_gcds(mcvec<i64>(128, 0)), (mcvec<i64>{0, 0}));
  EXPECT_EQ(mc::m2::dtx::window_gcds(mcvec<i64>(63, 4)), mcvec<i64>{});
  EXPECT_EQ(mc::m2::dtx::window_gcds(repeat({{-30, 40}, {45, 24}})), mcvec<i64>{15});
}

TEST(NumScreen, GcdChain) {
  const struct {
    mcvec<i64> gcds;
    u64 threshold;
    mcvec<i64> chain;
  } cases[] = {
      // 100 is counted only 3 times.
      {repeat({{100, 3}, {10, 4}, {1, 4}}), 4, {10, 1}},
      {repeat({{100, 4}, {10, 4}, {1, 4}}), 4, {100, 10, 1}},
      // 8 does not divide 12.
      {repeat({{4, 4}, {8, 4}, {12, 4}}), 4, {12, 4}},
      // Zero (all-zero windows) and negative gcds are never quanta.
      {repeat({{0, 9}, {INT64_MIN, 9}, {5, 5}}), 4, {5}},
      {repeat({{10, 5}, {1, 5}}), 6, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::m2::dtx::gcd_chain(c.gcds, c.threshold), c.chain);
}

TEST_F(NumScreenTest, FitDecimals) {
  // Prices with two decimals; every 40th a third decimal (2.5 %).
  mcvec<i64> p64;
  mcvec<i64> p32;
  mcvec<i64> p3;
  for (int r = 0; r < 1000; ++r) {
    const double v = (1000 + r * 7 % 900) / 100.0 + (r % 40 == 0 ? 0.005 : 0.0);
    p64.push_back(Bits(v));
    p32.push_back(Bits32(static_cast<float>(v)));
    // Every 20th with a third decimal (5 %): two no longer suffice.
    p3.push_back(Bits((1000 + r * 7 % 900) / 100.0 + (r % 20 == 0 ? 0.005 : 0.0)));
  }
  const struct {
    mcvec<i64> col;
    int bits;
    int want;
  } cases[] = {
      {p64, 64, 2},
      {p32, 32, 2},
      {p3, 64, 3},
      {{Bits(3.0), Bits(-7.0), Bits(0.0)}, 64, 0},
      {mcvec<i64>(300, 0), 64, -1},
      {mcvec<i64>(300, Bits(-0.0)), 64, -1},
      {{Bits(std::numbers::pi)}, 64, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::m2::dtx::fit_decimals(c.col, c.bits), c.want);
}

TEST_F(NumScreenTest, SlotKinds) {
  const mcvec<i64> zeros(300, 0);
  NumState& st = State({Fmt(0), Fmt(4), Fmt(1, 2), Fmt(5, 2), Fmt(6), Fmt(4), Fmt(0)},
                       {zeros, zeros, mcvec<i64>(300, 7), mcvec<i64>(300, -3), mcvec<i64>(300, 9),
                        mcvec<i64>(300, Bits(1.5)), mcvec<i64>(300, 2)});
  mc::m2::dtx::screen_slots(st);
  EXPECT_EQ(st.int_like, (mcvec<int>{2, 3, 6}));
  EXPECT_EQ(st.floats, (mcvec<int>{1, 5}));
  // The all-zero float has no decimals; 1.5 has one.
  EXPECT_EQ(st.dec_floats, mcvec<int>{5});
  EXPECT_EQ(st.facts.count(1), 0u);
  EXPECT_EQ(st.facts.at(5).dec, 1);
  EXPECT_EQ(st.facts.at(5).bits, 64);
  EXPECT_EQ(st.facts.at(5).even, 0);
}

TEST_F(NumScreenTest, ChainOfOneSlot) {
  const struct {
    mcvec<i64> gcds;
    mcvec<i64> ratios;
    i64 q;
  } cases[] = {
      {repeat({{100, 3}, {10, 4}, {1, 4}}), {10, 1}, 1},
      {repeat({{12, 4}, {8, 4}, {4, 4}}), {3, 1}, 4},
  };
  for (const auto& c : cases) {
    NumState& st = State({Fmt(0), Fmt(4)}, {windows_of(c.gcds), mcvec<i64>(c.gcds.size() * 64, Bits(0.5))});
    mc::m2::dtx::screen_slots(st);
    EXPECT_TRUE(st.chain.valid);
    EXPECT_EQ(st.chain.ratios, c.ratios);
    EXPECT_EQ(st.chain.q, c.q);
    EXPECT_EQ(st.chain.slots, mcvec<int>{0});
  }
}

TEST_F(NumScreenTest, ChainGroupOfTwoSlots) {
  const mcvec<i64> first = repeat({{100, 4}, {10, 4}, {1, 8}});
  const struct {
    mcvec<i64> second;
    mcvec<int> slots;
    mcvec<i64> ratios;
    i64 q;
  } cases[] = {
      {first, {0, 1}, {100, 10, 1}, 1},                                       // the same chain joins
      {repeat({{1000, 4}, {100, 4}, {10, 4}, {1, 4}}), {1}, {1000, 100, 10, 1}, 1},  // a longer one replaces
      {repeat({{20, 8}, {2, 8}}), {0}, {100, 10, 1}, 1},                      // a shorter one is left out
      {repeat({{300, 4}, {30, 4}, {3, 8}}), {0}, {100, 10, 1}, 1},            // another quantum is left out
      {repeat({{200, 4}, {10, 4}, {1, 8}}), {0}, {100, 10, 1}, 1},            // other ratios are left out
      {repeat({{7, 16}}), {0}, {100, 10, 1}, 1},                              // no chain at all
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.second.size(), first.size());
    NumState& st = State({Fmt(0), Fmt(1), Fmt(4)},
                         {windows_of(first), windows_of(c.second), mcvec<i64>(first.size() * 64, Bits(0.5))});
    mc::m2::dtx::screen_slots(st);
    EXPECT_TRUE(st.chain.valid);
    EXPECT_EQ(st.chain.slots, c.slots);
    EXPECT_EQ(st.chain.ratios, c.ratios);
    EXPECT_EQ(st.chain.q, c.q);
  }
}

TEST_F(NumScreenTest, LongColumnsRaiseTheFrequency) {
  // 12800 rows: a gcd must be counted 5 times; 10 is only 4 times.
  mcvec<i64> gcds = repeat({{10, 4}, {1, 196}});
  NumState& st = State({Fmt(0), Fmt(4)}, {windows_of(gcds), mcvec<i64>(12800, Bits(0.5))});
  mc::m2::dtx::screen_slots(st);
  EXPECT_FALSE(st.chain.valid);
  gcds = repeat({{10, 5}, {1, 195}});
  NumState& st2 = State({Fmt(0), Fmt(4)}, {windows_of(gcds), mcvec<i64>(12800, Bits(0.5))});
  mc::m2::dtx::screen_slots(st2);
  EXPECT_TRUE(st2.chain.valid);
}

// Trading days: day numbers whose weekday class (d - 1) mod 7 is 0..4,
// with every 200th row a weekend day.
mcvec<i64> trading_days(u64 n, bool weekends) {
  mcvec<i64> days;
  for (i64 d = 1; days.size() < n; ++d) {
    const i64 w = (d - 1) % 7;
    const bool odd = weekends && days.size() % 200 == 199;
    if ((w < 5) != odd) days.push_back(d);
  }
  return days;
}

TEST_F(NumScreenTest, WeekdayStage) {
  NumState& st = State({Fmt(6)}, {trading_days(1000, true)});
  mc::m2::dtx::plan_dates(st);
  ASSERT_EQ(plan.pipes.count(0), 1u);
  const auto& pipe = plan.pipes.at(0);
  ASSERT_FALSE(pipe.empty());
  EXPECT_EQ(pipe[0].type, 14);
  EXPECT_EQ(pipe[0].list_b, (mcvec<i64>{0, 1, 2, 3, 4}));
  EXPECT_LT(st.search(st.col(0), pipe).cost, st.search(st.col(0), {}).cost);
}

TEST_F(NumScreenTest, DatesWithoutWeekdayStage) {
  mcvec<i64> every_day;
  for (i64 d = 0; d < 1000; ++d) every_day.push_back(700000 + d);
  // Saturdays at 1.4 %: more than the rare share allows.
  mcvec<i64> weekend_heavy;
  for (i64 d = 1; weekend_heavy.size() < 1000; ++d) {
    if ((d - 1) % 7 < 5 || d % 98 == 6) weekend_heavy.push_back(d);
  }
  for (const mcvec<i64>& days : {every_day, weekend_heavy}) {
    NumState& st = State({Fmt(6), Fmt(0)}, {days, mcvec<i64>(days.size(), 1)});
    mc::m2::dtx::plan_dates(st);
    ASSERT_EQ(plan.pipes.count(0), 1u);
    // The generic pipeline, also when it is empty; no other slot is planned.
    EXPECT_EQ(plan.pipes.at(0), st.search(days, {}).stages);
    for (const auto& stage : plan.pipes.at(0)) EXPECT_NE(stage.type, 14);
    EXPECT_EQ(plan.pipes.size(), 1u);
    plan = {};
  }
}

TEST_F(NumScreenTest, QuantumFloatsAndPooledQuanta) {
  NumState& st = State({Fmt(4), Fmt(4)}, {eighths_then_cents(), mcvec<i64>(1000, Bits(std::numbers::pi))});
  mc::m2::dtx::screen_slots(st);
  EXPECT_EQ(st.dec_floats, mcvec<int>{0});
  EXPECT_EQ(st.facts.at(0).dec, 3);
  EXPECT_EQ(st.quantum_floats, mcvec<int>{0});
  // Window 7 (rows 448..511) samples both eras.
  mcvec<i64> want = repeat({{8, 7}, {200, 1}, {100, 7}});
  EXPECT_EQ(st.wq, want);
  EXPECT_EQ(st.W, 15u);
}

TEST_F(NumScreenTest, QuantumWindowsEvery256Rows) {
  // Eighths in the first 64 rows of every 256, random thousandths (beyond
  // any quantum three decimals allow) elsewhere: the slot's own windows
  // (every 256 rows) all have a quantum, the pooled ones (every 64) only
  // every fourth.
  Lcg rng;
  mcvec<i64> col;
  for (int r = 0; r < 1000; ++r) {
    const i64 v = r % 256 < 64 ? rng.next(80, 400) * 125 : 2 * rng.next(5000, 25000) + 1;
    col.push_back(Bits(static_cast<double>(v) / 1000));
  }
  NumState& st = State({Fmt(4)}, {col});
  mc::m2::dtx::screen_slots(st);
  EXPECT_EQ(st.facts.at(0).dec, 3);
  EXPECT_EQ(st.quantum_floats, mcvec<int>{0});
  EXPECT_EQ(st.wq, (mcvec<i64>{8, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0}));
}

TEST_F(NumScreenTest, FloatsWithoutQuanta) {
  // Random cents: no multiplier up to what two decimals allow makes them
  // whole, so no window has a quantum.
  Lcg rng;
  mcvec<i64> cents;
  for (int r = 0; r < 1000; ++r) cents.push_back(Bits(static_cast<double>(rng.next(1000, 5000)) / 100));
  NumState& st = State({Fmt(4)}, {cents});
  mc::m2::dtx::screen_slots(st);
  EXPECT_EQ(st.dec_floats, mcvec<int>{0});
  EXPECT_TRUE(st.quantum_floats.empty());
  EXPECT_TRUE(st.wq.empty());
  EXPECT_EQ(st.W, 0u);
}

// An integer column in units of 5: multiples of 50 in rows 0..599, then
// of 5 but never of 50.
mcvec<i64> coarse_then_fine() {
  Lcg rng;
  mcvec<i64> col;
  for (int r = 0; r < 1000; ++r) {
    i64 k = rng.next(1, 1000);
    if (r >= 600 && k % 10 == 0) ++k;
    col.push_back(r < 600 ? 50 * k : 5 * k);
  }
  return col;
}

mcvec<i64> f_of_rows(i64 coarse, i64 fine) { return repeat({{coarse, 600}, {fine, 400}}); }

// The units as plan_den leaves them: the constant c, the unit per row and
// the latent keys, each with exponent 1, all of them counted in z_keys.
void expect_units(const NumState& st, i64 c, const mcvec<i64>& unit, const mcvec<Key>& keys) {
  EXPECT_EQ(st.c, c);
  EXPECT_EQ(st.unit, unit);
  EXPECT_EQ(st.lat_keys, keys);
  EXPECT_EQ(st.key_exps, mcvec<i64>(keys.size(), 1));
  EXPECT_EQ(st.z_keys, keys.size());
}

void plan_units(NumState& st) {
  mc::m2::dtx::screen_slots(st);
  if (st.chain.valid) mc::m2::dtx::plan_f_latent(st);
  mc::m2::dtx::plan_den(st);
}

TEST_F(NumScreenTest, FLatentByEra) {
  NumState& st = State({Fmt(0), Fmt(4)}, {coarse_then_fine(), mcvec<i64>(1000, Bits(std::numbers::pi))});
  plan_units(st);
  ASSERT_TRUE(st.f_ok);
  EXPECT_EQ(st.chain.ratios, (mcvec<i64>{10, 1}));
  EXPECT_EQ(st.chain.q, 5);
  const mcvec<i64> F = f_of_rows(10, 1);
  ASSERT_EQ(plan.lats.size(), 1u);
  EXPECT_EQ(plan.lats[0].id, 0);
  EXPECT_FALSE(plan.lats[0].fl);
  EXPECT_EQ(plan.lats[0].name, "F");
  EXPECT_EQ(plan.lats[0].vals, F);
  EXPECT_EQ(st.lat_col(0), F);
  EXPECT_EQ(st.f_unit, F);
  // The F pipeline divides by q x F; it is what made F pay.
  ASSERT_EQ(st.f_with.count(0), 1u);
  const auto& by_f = st.f_with.at(0).stages.at(0);
  EXPECT_EQ(by_f.type, 9);
  EXPECT_TRUE(by_f.flag);
  EXPECT_EQ(by_f.a, 5);
  EXPECT_EQ(by_f.keys, (mcvec<Key>{{4, 0, 0}}));
  EXPECT_LT(st.f_with.at(0).cost, st.f_generic.at(0).cost);
  // No quantum floats: no den, and the unit is F.
  EXPECT_FALSE(st.den_ok);
  expect_units(st, 1, F, {{4, 0, 0}});
}

TEST_F(NumScreenTest, FNeverReturnsToACoarserLevel) {
  // Multiples of 50 again from row 800: the level stays fine, since those
  // rows lose only the saving there.
  mcvec<i64> col = coarse_then_fine();
  for (u64 r = 800; r < col.size(); ++r) col[r] *= 10;
  NumState& st = State({Fmt(0)}, {col});
  plan_units(st);
  ASSERT_TRUE(st.f_ok);
  EXPECT_EQ(st.lat_col(0), f_of_rows(10, 1));
}

TEST_F(NumScreenTest, FRejectedWhenItDoesNotPay) {
  // Ten, then one: the chain [10, 1] exists, but the generic pipeline
  // codes the column for next to nothing already.
  NumState& st = State({Fmt(0), Fmt(4)}, {repeat({{10, 300}, {1, 700}}), mcvec<i64>(1000, Bits(std::numbers::pi))});
  mc::m2::dtx::screen_slots(st);
  ASSERT_TRUE(st.chain.valid);
  EXPECT_EQ(st.chain.ratios, (mcvec<i64>{10, 1}));
  mc::m2::dtx::plan_f_latent(st);
  EXPECT_FALSE(st.f_ok);
  EXPECT_FALSE(st.chain.valid);
  EXPECT_TRUE(st.chain.slots.empty());
  EXPECT_TRUE(st.lat_col(0).empty());
  EXPECT_TRUE(plan.lats.empty());
  EXPECT_TRUE(st.M.empty());
  mc::m2::dtx::plan_den(st);
  EXPECT_EQ(st.f_unit, mcvec<i64>(1000, 1));
  expect_units(st, 1, mcvec<i64>(1000, 1), {});
}

TEST_F(NumScreenTest, ConstantDenominator) {
  Lcg rng;
  mcvec<i64> eighths;
  mcvec<i64> nickels;
  for (int r = 0; r < 1000; ++r) {
    eighths.push_back(Bits(static_cast<double>(rng.next(80, 400)) / 8));
    nickels.push_back(Bits(static_cast<double>(rng.next(200, 1000)) / 20));
  }
  const struct {
    mcvec<i64> col;
    int dec;
    i64 c;
  } cases[] = {{eighths, 3, 8}, {nickels, 2, 20}, {cents_with_mils(), 3, 100}};
  for (const auto& c : cases) {
    NumState& st = State({Fmt(4)}, {c.col});
    plan_units(st);
    EXPECT_EQ(st.facts.at(0).dec, c.dec);
    EXPECT_EQ(st.quantum_floats, mcvec<int>{0});
    EXPECT_FALSE(st.den_ok);
    EXPECT_TRUE(plan.lats.empty());
    EXPECT_TRUE(st.lat_col(1).empty());
    expect_units(st, c.c, mcvec<i64>(1000, c.c), {});
  }
}

TEST_F(NumScreenTest, DenominatorByEra) {
  NumState& st = State({Fmt(4)}, {eighths_then_cents()});
  plan_units(st);
  EXPECT_EQ(st.M, (mcvec<i64>{8, 100}));
  ASSERT_TRUE(st.den_ok);
  const mcvec<i64> den = repeat({{8, 500}, {100, 500}});
  EXPECT_EQ(st.den, den);
  ASSERT_EQ(plan.lats.size(), 1u);
  EXPECT_EQ(plan.lats[0].id, 1);
  EXPECT_EQ(plan.lats[0].name, "den");
  EXPECT_EQ(plan.lats[0].vals, den);
  EXPECT_EQ(st.lat_col(1), den);
  expect_units(st, 1, den, {{4, 0, 1}});
}

TEST_F(NumScreenTest, UnitOfFAndConstantDenominator) {
  // The eighths are exact at 8 x F in every row, so den is the constant 8
  // and the unit is 8 x F.
  Lcg rng;
  mcvec<i64> eighths;
  for (int r = 0; r < 1000; ++r) eighths.push_back(Bits(static_cast<double>(rng.next(80, 400)) / 8));
  NumState& st = State({Fmt(0), Fmt(4)}, {coarse_then_fine(), eighths});
  plan_units(st);
  ASSERT_TRUE(st.f_ok);
  EXPECT_TRUE(st.M_chain);
  EXPECT_EQ(st.M, mcvec<i64>{8});
  EXPECT_FALSE(st.den_ok);
  EXPECT_EQ(st.f_unit, f_of_rows(10, 1));
  expect_units(st, 8, f_of_rows(80, 8), {{4, 0, 0}});
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
