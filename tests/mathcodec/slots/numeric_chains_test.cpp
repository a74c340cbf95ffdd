// Exact tick chains, step factors, slot relations and the coding order of
// the numeric planner, on classes built by NumPlanFixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "coders/mathcodec/slots/numeric_plan.h"
#include "tests/mathcodec/numplan_fixture.h"


namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::m2::Pipe;
using mc::m2::dtx::Fl;
using mc::m2::dtx::LatP;
using mc::m2::dtx::NumPlan;
using mc::m2::dtx::NumState;
using mc::m2::dtx::RelDesc;
using mc::tv::Key;
using mc::tv::TStage;

constexpr u64 kRows = 300;

// Key into class 0. In these tests kind 4 goes with a latent's id and kind 6 with another slot of
// the class.
Key K(int kind, int slot) {
  Key k;
  k.kind = kind;
  k.a = 0;
  k.b = slot;
  return k;
}

// A random walk of n ticks from `start`, each move `step` x one of -2..2.
mcvec<i64> Walk(u64 n, i64 start, i64 step, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> move(-2, 2);
  mcvec<i64> t;
  i64 v = start;
  for (u64 i = 0; i < n; ++i) {
    t.push_back(v);
    // The value is stored before the move, so row 0 is exactly `start` and each row differs from
    // it by a multiple of `step`. The standard leaves the distribution's algorithm open, so the
    // walks can differ between standard libraries.
    v += step * move(rng);
  }
  return t;
}

// Tests call Start, then State, then the planning steps in the order plan_exact_chains,
// plan_step_factors, plan_bases, plan_order, plan_related. Each step builds on NumState fields
// left by earlier ones, such as chain_slots, base, tcols, order and rels, so a test may stop early
// but not skip ahead. State replaces the planner state, and references to the former one must not
// be used afterwards.
class NumChain : public NumPlanFixture {
 protected:
  // The planner's state over the fixture's class 0, its latent and
  // key-value columns emptied as the driver does before the families run.
  NumState& State(u64 nslots) {
    plan = NumPlan{};
    st = std::make_unique<NumState>(td, 0, plan);
    mc::tv::Decoder& m = st->model();
    m.lat_i.resize(1);
    // Three empty latents take ids 0 to 2; the step factor "g" is later found under id 2.
    m.lat_i[0].assign(3, {});
    m.lat_d.resize(1);
    m.lat_d[0].assign(3, {});
    m.inter.resize(1);
    m.inter[0].assign(nslots, {});
    return *st;
  }

  // Float slots (64-bit, two decimals) whose values are ticks / 100, made
  // chain slots at unit 100.
  NumState& Chains(const mcvec<mcvec<i64>>& ticks) {
    mcvec<mc::tv::Fmt> fmts;
    mcvec<mcvec<i64>> cols;
    for (const auto& t : ticks) {
      fmts.push_back(Fmt(4, 0, 64));
      mcvec<i64> v;
      for (const i64 x : t) v.push_back(Bits(static_cast<double>(x) / 100));
      cols.push_back(v);
    }
    Start(fmts, cols);
    NumState& s = State(ticks.size());
    // The unit is given per row: tick 12345 at unit 100 stands for 123.45.
    s.unit.assign(s.rows, 100);
    for (u64 i = 0; i < ticks.size(); ++i) {
      const int slot = static_cast<int>(i);
      s.facts[slot] = {64, 2, 0};
      // quantum_floats lists the candidates; plan_exact_chains moves those that qualify into
      // chain_slots.
      s.quantum_floats.push_back(slot);
    }
    plan_exact_chains(s);
    return s;
  }

  // The state writes its results into this plan, so plan is declared first and is destroyed after
  // st.
  NumPlan plan;
  std::unique_ptr<NumState> st;
};

TEST_F(NumChain, ChainSlotsNeedNinetyPercentOfRowsExact) {
  struct Case {
    u64 inexact;  // rows printed with a third decimal
    int bits;
    bool chain;
  };
  // With 300 rows, 30 inexact ones leave exactly 90 % and still pass, while 31 leave 269 rows, or
  // 89.7 %, and fail. The limit is the same for both float widths.
  for (const Case c : {Case{0, 64, true}, Case{30, 64, true}, Case{31, 64, false}, Case{0, 32, true},
                       Case{31, 32, false}}) {
    SCOPED_TRACE(testing::Message() << c.inexact << " inexact rows, " << c.bits << " bits");
    const mcvec<i64> ticks = Walk(kRows, 12345, 1, 7);
    mcvec<i64> v;
    for (u64 r = 0; r < kRows; ++r) {
      // Tick 12345 becomes 123.453 in an inexact row, which no tick at unit 100 prints as.
      const double x = r < c.inexact ? static_cast<double>(ticks[r] * 10 + 3) / 1000
                                     : static_cast<double>(ticks[r]) / 100;
      v.push_back(c.bits == 32 ? Bits32(static_cast<float>(x)) : Bits(x));
    }
    Start({Fmt(4, 0, c.bits)}, {v});
    NumState& s = State(1);
    s.unit.assign(kRows, 100);
    s.facts[0] = {c.bits, 2, 0};
    s.quantum_floats = {0};
    plan_exact_chains(s);
    EXPECT_EQ(s.chain_slots, c.chain ? mcvec<int>{0} : mcvec<int>{});
    if (!c.chain) continue;
    // At unit 100 and two decimals a tick prints without rounding, so there are no ties to vote on
    // and the flag stays 0.
    EXPECT_EQ(s.facts[0].even, 0);
    // Rows with a third decimal have no exact tick, so the comparison starts after them.
    for (u64 r = c.inexact; r < kRows; ++r) ASSERT_EQ(s.ticks.at(0)[r], ticks[r]) << "row " << r;
  }
}

// Quarter ticks (unit 4) printed with one decimal: ticks ending in a
// quarter are ties, rounded to even or up by the file that wrote them.
TEST_F(NumChain, RoundingVoteFollowsThePrintedTies) {
  for (const bool even : {true, false}) {
    SCOPED_TRACE(even ? "half even" : "half up");
    const mcvec<i64> ticks = Walk(kRows, 400, 1, 11);
    mcvec<i64> v;
    for (const i64 t : ticks) {
      // Print of t / 4 at one decimal: 10 t / 4 = 5 t / 2 tenths.
      i64 y = 5 * t / 2;
      // Tick 401 is 100.25: the division gives 1002 tenths, which half even keeps and half up
      // raises to 1003. Tick 403 is 100.75: 1007 goes to 1008 under both rules. Only ticks that
      // are 1 modulo 4 tell the two rules apart.
      if (t % 2 != 0 && (even ? y % 2 != 0 : true)) ++y;
      v.push_back(Bits(static_cast<double>(y) / 10));
    }
    Start({Fmt(4, 0, 64)}, {v});
    NumState& s = State(1);
    s.unit.assign(kRows, 4);
    s.facts[0] = {64, 1, 0};
    s.quantum_floats = {0};
    plan_exact_chains(s);
    ASSERT_EQ(s.chain_slots, mcvec<int>{0});
    EXPECT_EQ(s.facts[0].even, even ? 1 : 0);
    // Quarters print as .0, .2 or .3, .5 and .8, which stay distinct, so the original ticks can be
    // recovered despite the rounding.
    EXPECT_EQ(s.ticks.at(0), ticks);
  }
}

TEST_F(NumChain, EachEraGetsItsOwnStepFactor) {
  // Rows 0..299 at unit 100 move in steps of 5 ticks; rows 300..599 at unit
  // 10 move by single ticks.
  mcvec<i64> ticks = Walk(kRows, 50000, 5, 3);
  // 5000 ticks at unit 10 are 500.0, the same price as 50000 at unit 100, so the two eras join at
  // the same level although the tick numbers drop tenfold.
  const mcvec<i64> tail = Walk(kRows, 5000, 1, 4);
  ticks.insert(ticks.end(), tail.begin(), tail.end());
  mcvec<i64> v;
  for (u64 r = 0; r < ticks.size(); ++r) v.push_back(Bits(static_cast<double>(ticks[r]) / (r < kRows ? 100 : 10)));
  Start({Fmt(4, 0, 64)}, {v});
  NumState& s = State(1);
  s.unit.assign(2 * kRows, 100);
  std::fill(s.unit.begin() + kRows, s.unit.end(), 10);
  s.facts[0] = {64, 2, 0};
  s.quantum_floats = {0};
  s.c = 7;
  // One latent key is present beforehand, to show that the step factor's key is appended after it
  // and does not replace it.
  s.lat_keys = {K(4, 1)};
  s.key_exps = {1};
  s.z_keys = 1;
  plan_exact_chains(s);
  ASSERT_EQ(s.chain_slots, mcvec<int>{0});
  plan_step_factors(s);

  // The eras are given as boundaries: the first row, the row where the unit changes, and the row
  // count as end mark.
  EXPECT_EQ(s.eras, (mcvec<u64>{0, kRows, 2 * kRows}));
  EXPECT_TRUE(s.fits32.at(0));
  // The first walk starts at 50000 and moves by multiples of 5, so 5 divides its ticks; the second
  // moves by single ticks and allows only 1.
  mcvec<i64> g(2 * kRows, 5);
  std::fill(g.begin() + kRows, g.end(), 1);
  EXPECT_EQ(s.steps, g);
  ASSERT_EQ(s.out.lats.size(), 1U);
  EXPECT_EQ(s.out.lats[0].id, 2);
  EXPECT_FALSE(s.out.lats[0].fl);
  EXPECT_EQ(s.out.lats[0].name, "g");
  EXPECT_EQ(s.out.lats[0].vals, g);
  EXPECT_EQ(s.lat_col(2), g);
  EXPECT_EQ(s.lat_keys, (mcvec<Key>{K(4, 1), K(4, 2)}));
  // The exponent of "g" is -1 because ticks are divided by it.
  EXPECT_EQ(s.key_exps, (mcvec<i64>{1, -1}));

  // Stage A prints ticks at the latent units; stage B divides by "g".
  TStage a;
  a.type = 8;
  // The flag is false here, where a second stage follows; with factor one throughout, the lone
  // print stage has it set.
  a.flag = false;
  a.a = 7;
  a.byte1 = 64;
  a.byte2 = 2;
  a.byte3 = 0;
  a.keys = {K(4, 1)};
  TStage b;
  b.type = 10;
  b.flag = true;
  b.keys = {K(4, 2)};
  EXPECT_EQ(s.base.at(0), (mcvec<TStage>{a, b}));
  mcvec<i64> q;
  // The division leaves no remainder, for example 50005 / 5 = 10001.
  for (u64 r = 0; r < ticks.size(); ++r) q.push_back(ticks[r] / g[r]);
  EXPECT_EQ(s.tcols.at(0), q);
  EXPECT_EQ(s.tcol_order, mcvec<int>{0});
  // Chain slots get group -1, whereas scaled decimals are grouped by their number of decimals.
  EXPECT_EQ(s.groups.at(0), -1);
}

TEST_F(NumChain, FactorOneEverywhereLeavesTheTicks) {
  const mcvec<i64> ticks = Walk(kRows, 9000, 1, 5);
  NumState& s = Chains({ticks});
  plan_step_factors(s);
  EXPECT_EQ(s.steps, mcvec<i64>(kRows, 1));
  // A factor of one carries no information, so neither a latent nor a key may be spent on it.
  EXPECT_TRUE(s.out.lats.empty());
  EXPECT_TRUE(s.lat_keys.empty());
  ASSERT_EQ(s.base.at(0).size(), 1U);
  EXPECT_EQ(s.base.at(0)[0].type, 8);
  EXPECT_TRUE(s.base.at(0)[0].flag);
  EXPECT_EQ(s.tcols.at(0), ticks);
}

TEST_F(NumChain, ReinstalledGridReplacesTheLatentAndItsKey) {
  // The walk starts at 9000 and moves by multiples of 10, so the factors 5, 2, 1 and 10 tried
  // below all divide it exactly.
  NumState& s = Chains({Walk(kRows, 9000, 10, 6)});
  s.lat_keys = {K(4, 0)};
  s.key_exps = {1};
  s.z_keys = 1;
  struct Case {
    i64 factor;
    u64 lats;
    u64 keys;
    u64 stages;
  };
  // The cases share one state on purpose: install, replace, remove, install again. If apply_grid
  // added without first undoing the former grid, the latent and key counts would grow from case to
  // case.
  for (const Case c : {Case{5, 1, 2, 2}, Case{2, 1, 2, 2}, Case{1, 0, 1, 1}, Case{10, 1, 2, 2}}) {
    SCOPED_TRACE(c.factor);
    apply_grid(s, mcvec<i64>(kRows, c.factor));
    ASSERT_EQ(s.out.lats.size(), c.lats);
    if (c.lats == 1) {
      EXPECT_EQ(s.out.lats[0].vals, mcvec<i64>(kRows, c.factor));
    }
    EXPECT_EQ(s.lat_keys.size(), c.keys);
    EXPECT_EQ(s.key_exps.size(), c.keys);
    EXPECT_EQ(s.base.at(0).size(), c.stages);
    // The print stage refers to the earlier key alone; the grid's key belongs to the dividing
    // stage after it.
    EXPECT_EQ(s.base.at(0)[0].keys, mcvec<Key>{K(4, 0)});
    EXPECT_EQ(s.tcols.at(0)[0], 9000 / c.factor);
    EXPECT_EQ(s.tcol_order, mcvec<int>{0});
  }
}

TEST_F(NumChain, RefinementReinstallsAChangedGridAndTheKeyValues) {
  const mcvec<i64> ticks = Walk(kRows, 9000, 5, 8);
  NumState& s = Chains({ticks});
  plan_step_factors(s);
  ASSERT_EQ(s.steps, mcvec<i64>(kRows, 5));

  // Without a relation for every chain slot nothing is refined.
  apply_grid(s, mcvec<i64>(kRows, 1));
  // Slot 0 is listed as related but has no entry in rels yet, so the deliberately poor grid of
  // ones must survive the call.
  s.related = {0};
  refine_step_factors(s);
  EXPECT_EQ(s.steps, mcvec<i64>(kRows, 1));

  // Kind 0 relates the slot to its own previous row. With that in place the factor 5 is found
  // again, and the key values must follow it, holding ticks / 5 instead of ticks.
  s.rels[0] = {0, 0, 0};
  refine_step_factors(s);
  EXPECT_EQ(s.steps, mcvec<i64>(kRows, 5));
  mcvec<i64> q;
  for (const i64 t : ticks) q.push_back(t / 5);
  EXPECT_EQ(s.kv_col(0), q);
}

// Open, high, low and close as scaled decimals with two decimals.
class NumRel : public NumChain {
 protected:
  NumState& Prices(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> move(-40, 40);
    std::uniform_int_distribution<int> wick(0, 12);
    mcvec<i64> open, high, low, close;
    i64 prev = 100000;
    for (u64 r = 0; r < kRows; ++r) {
      // The division truncates, so the open lies within 5 of the previous close, while the close
      // moves up to 40 from the open. High and low stay within 12 of the larger and smaller of the
      // two, which makes that pair their best predictor.
      const i64 o = prev + move(rng) / 8;
      const i64 c = o + move(rng);
      open.push_back(o);
      close.push_back(c);
      high.push_back(std::max(o, c) + wick(rng));
      low.push_back(std::min(o, c) - wick(rng));
      prev = c;
    }
    Start({Fmt(5, 2), Fmt(5, 2), Fmt(5, 2), Fmt(5, 2)}, {open, high, low, close});
    return State(4);
  }
};

TEST_F(NumRel, HighAndLowComeAfterOpenAndClose) {
  NumState& s = Prices(21);
  plan_bases(s);
  EXPECT_EQ(s.tcol_order, (mcvec<int>{0, 1, 2, 3}));
  EXPECT_EQ(s.groups, (std::map<int, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
  plan_order(s);
  ASSERT_EQ(s.order.size(), 4U);
  const auto pos = [&](int slot) { return std::find(s.order.begin(), s.order.end(), slot) - s.order.begin(); };
  // The order of open and close between themselves is left open; what matters is that both are
  // coded before high and low refer to them.
  EXPECT_LT(std::max(pos(0), pos(3)), std::min(pos(1), pos(2)));
  // Kind 3 with slots 0 and 3 goes to high, built from the maximum of the pair; kind 4 goes to
  // low, built from the minimum.
  EXPECT_EQ(s.rels.at(1), (RelDesc{3, 0, 3}));
  EXPECT_EQ(s.rels.at(2), (RelDesc{4, 0, 3}));
  for (const int slot : {0, 1, 2, 3}) EXPECT_EQ(s.kv_col(slot), s.col(slot));

  plan_related(s);
  const auto has = [&](int slot, int mode) {
    // The relation is looked for anywhere in the pipeline, since other stages may accompany it.
    const mcvec<TStage>& p = s.out.pipes.at(slot);
    return std::any_of(p.begin(), p.end(), [&](const TStage& t) {
      // The pair comes in coding order, whichever of open and close was first.
      const bool pair = t.keys == mcvec<Key>{K(6, 0), K(6, 3)} || t.keys == mcvec<Key>{K(6, 3), K(6, 0)};
      return t.type == 13 && t.byte4 == mode && pair;
    });
  };
  EXPECT_TRUE(has(1, 0));
  EXPECT_TRUE(has(2, 1));
  EXPECT_EQ(s.out.pipes.size(), 4U);
}

TEST_F(NumRel, CandidatesNameOnlySlotsCodedBefore) {
  NumState& s = Prices(22);
  plan_bases(s);
  struct Case {
    mcvec<int> done;
    mcvec<RelDesc> rels;
  };
  // The slot's own delta comes first, each coded slot adds kinds 1 and 2, and a pair of coded
  // slots adds kinds 3 and 4. Two coded slots therefore give 1 + 4 + 2 = 7 candidates.
  const Case cases[] = {
      {{}, {{0, 0, 0}}},
      {{0}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}},
      {{0, 3},
       {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 3, 0}, {2, 3, 0}, {3, 0, 3}, {4, 0, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.done.size());
    mcvec<TStage> out;
    mcvec<RelDesc> rels;
    rel_cands(s, 1, c.done, out, &rels);
    EXPECT_EQ(rels, c.rels);
    ASSERT_EQ(out.size(), rels.size());
    for (u64 i = 0; i < out.size(); ++i) {
      const RelDesc& r = rels[i];
      const int type = r.kind == 0 ? 0 : r.kind == 1 ? 12 : 13;
      EXPECT_EQ(out[i].type, type);
      if (r.kind >= 2) {
        // Kinds 2, 3 and 4 share stage type 13 and differ in byte4, which is 2, 0 and 1 in that
        // order.
        EXPECT_EQ(out[i].byte4, r.kind == 2 ? 2 : r.kind - 3);
      }
      if (r.kind == 1 || r.kind == 2) {
        EXPECT_EQ(out[i].keys, mcvec<Key>{K(6, r.a)});
      }
      if (r.kind >= 3) {
        EXPECT_EQ(out[i].keys, (mcvec<Key>{K(6, r.a), K(6, r.b)}));
      }
    }
  }
}

// Slot 0 a chain slot coded at the latent units, slot 1 a scaled decimal.
TEST_F(NumChain, ChainAndScaledDecimalSlotsAreNeverRelated) {
  const mcvec<i64> ticks = Walk(kRows, 9000, 1, 9);
  mcvec<i64> v;
  for (const i64 t : ticks) v.push_back(Bits(static_cast<double>(t) / 100));
  // All three slots stand for the same ticks, so slot 1 would be a perfect predictor for the
  // others; the differing group is what keeps it out.
  Start({Fmt(4, 0, 64), Fmt(5, 2), Fmt(4, 0, 64)}, {v, ticks, v});
  NumState& s = State(3);
  s.unit.assign(kRows, 100);
  s.facts[0] = {64, 2, 0};
  s.facts[2] = {64, 2, 0};
  s.quantum_floats = {0, 2};
  s.lat_keys = {K(4, 1)};
  s.key_exps = {-1};
  s.z_keys = 1;
  plan_exact_chains(s);
  plan_step_factors(s);
  plan_bases(s);
  EXPECT_EQ(s.groups, (std::map<int, int>{{0, -1}, {1, 2}, {2, -1}}));

  struct Case {
    int slot;
    mcvec<int> done;
    mcvec<RelDesc> rels;
  };
  // Slot 2 has both others coded before it, yet gets candidates from slot 0 alone, which shares
  // its group -1.
  const Case cases[] = {
      {1, {0, 2}, {{0, 0, 0}}},
      {0, {1}, {{0, 0, 0}}},
      {2, {0, 1}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    mcvec<TStage> out;
    mcvec<RelDesc> rels;
    rel_cands(s, c.slot, c.done, out, &rels);
    EXPECT_EQ(rels, c.rels);
    // A chain slot's own delta and previous-row relation follow the units.
    const bool chain = c.slot != 1;
    // A chain slot's delta is type 11, which carries the latent keys and exponents; the scaled
    // decimal uses the plain type 0 without either.
    EXPECT_EQ(out[0].type, chain ? 11 : 0);
    EXPECT_EQ(out[0].keys, chain ? s.lat_keys : mcvec<Key>{});
    EXPECT_EQ(out[0].list_a, chain ? s.key_exps : mcvec<i64>{});
    if (out.size() > 1) {
      // The source slot's key comes first and the latent keys follow. list_a holds exponents for
      // the latent keys only, so it is one entry shorter than keys.
      mcvec<Key> keys = {K(6, 0)};
      keys.insert(keys.end(), s.lat_keys.begin(), s.lat_keys.end());
      EXPECT_EQ(out[1].keys, keys);
      EXPECT_EQ(out[1].list_a, s.key_exps);
    }
  }
}

TEST_F(NumChain, EightRelatedSlotsKeepTheirInsertionOrder) {
  mcvec<mc::tv::Fmt> fmts(8, Fmt(5, 2));
  mcvec<mcvec<i64>> cols;
  for (unsigned i = 0; i < 8; ++i) cols.push_back(Walk(kRows, 1000 + 10 * i, 1, 30 + i));
  Start(fmts, cols);
  NumState& s = State(8);
  plan_bases(s);
  plan_order(s);
  EXPECT_EQ(s.related, (mcvec<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(s.order, s.related);
  // With eight slots plan_order keeps the given order and records no relations; plan_related must
  // still produce a pipeline for each slot.
  EXPECT_TRUE(s.rels.empty());
  plan_related(s);
  EXPECT_EQ(s.out.pipes.size(), 8U);
}

TEST_F(NumChain, EqualOrdersCodeTheSmallerSlotLast) {
  // With identical columns both orders cost the same, so the result shows the tie rule alone: slot
  // 1 is coded by its own delta, then slot 0 from slot 1.
  const mcvec<i64> col = Walk(kRows, 1000, 3, 40);
  Start({Fmt(5, 2), Fmt(5, 2)}, {col, col});
  NumState& s = State(2);
  plan_bases(s);
  plan_order(s);
  EXPECT_EQ(s.order, (mcvec<int>{1, 0}));
  EXPECT_EQ(s.rels.at(1), (RelDesc{0, 0, 0}));
  EXPECT_EQ(s.rels.at(0), (RelDesc{2, 1, 0}));
}

TEST_F(NumChain, OnlyAChainSlotKeepsAPlanDearerThanItsGeneric) {
  const mcvec<i64> ticks = Walk(kRows, 9000, 1, 12);
  mcvec<i64> v;
  for (const i64 t : ticks) v.push_back(Bits(static_cast<double>(t) / 100));
  Start({Fmt(4, 0, 64), Fmt(5, 2)}, {v, ticks});
  NumState& s = State(2);
  s.unit.assign(kRows, 100);
  s.facts[0] = {64, 2, 0};
  s.quantum_floats = {0};
  plan_exact_chains(s);
  plan_step_factors(s);
  plan_bases(s);
  plan_order(s);
  TStage marker;
  marker.type = 5;
  // No plan costs less than 0, and none here approaches 1e300, so the generic pipeline first wins
  // and then loses on price. Slot 0 must keep its chain base in both rounds, while slot 1 takes
  // the marker only in the first.
  for (const double generic : {0.0, 1e300}) {
    SCOPED_TRACE(generic);
    for (const int slot : {0, 1}) s.generic[slot] = Pipe{{marker}, generic};
    plan_related(s);
    const bool cheap = generic == 0.0;
    ASSERT_FALSE(s.out.pipes.at(0).empty());
    EXPECT_EQ(s.out.pipes.at(0)[0], s.base.at(0)[0]);
    EXPECT_EQ(s.out.pipes.at(1) == mcvec<TStage>{marker}, cheap);
  }
}

TEST_F(NumChain, GroupSlotsTakeTheirFPipelineOnlyWhenCheaper) {
  struct Case {
    bool f_ok;
    double generic;
    double with_f;
    bool entry;
  };
  // Equal costs of 5 add no entry, so the comparison is strict; in the last case f_ok is false and
  // blocks a pipeline that would be cheaper.
  for (const Case c : {Case{true, 10, 5, true}, Case{true, 5, 5, false}, Case{false, 10, 5, false}}) {
    Start({Fmt(0), Fmt(4)}, {Walk(kRows, 100, 1, 1), Walk(kRows, 100, 1, 2)});
    NumState& s = State(2);
    s.f_ok = c.f_ok;
    s.chain.slots = {0};
    TStage f;
    f.type = 9;
    s.f_generic[0] = Pipe{{}, c.generic};
    s.f_with[0] = Pipe{{f}, c.with_f};
    plan_group_slots(s);
    EXPECT_EQ(s.out.pipes.count(0), c.entry ? 1U : 0U);
    if (c.entry) {
      EXPECT_EQ(s.out.pipes.at(0), mcvec<TStage>{f});
    }
  }
}

TEST_F(NumChain, GroupSlotsAreCodedInQuantaOfTheirUnit) {
  const mcvec<i64> v = {30, 60, -30, 95, 120};
  Start({Fmt(0), Fmt(4)}, {v, v});
  NumState& s = State(2);
  s.f_ok = true;
  s.chain.slots = {0};
  s.chain.q = 3;
  // One step is q times the row's unit: 30 in the first three rows and 3 in the last two. So -30
  // becomes -1, and 95 becomes 31 with 2 left over, not the nearer 32.
  s.f_unit = {10, 10, 10, 1, 1};
  plan_bases(s);
  TStage f;
  f.type = 9;
  f.flag = true;
  f.a = 3;
  f.keys = {K(4, 0)};
  EXPECT_EQ(s.base.at(0), mcvec<TStage>{f});
  EXPECT_EQ(s.tcols.at(0), (mcvec<i64>{1, 2, -1, 31, 40}));
  // The slot has a base and a column but no group.
  EXPECT_EQ(s.groups.count(0), 0U);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
