#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/model/expressions.h"
#include "coders/mathcodec/model/frame.h"
#include "coders/mathcodec/slots/derived_slots.h"
#include "coders/mathcodec/text_discovery/entry.h"
#include "tests/mathcodec/numplan_fixture.h"
#include "tests/mathcodec/payload_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::m2::dtx::DChoice;
using mc::m2::dtx::NumPlan;
using mc::tv::ExNode;
using mc::tv::Key;
using mc::tv::TStage;

constexpr u64 kRows = 400;

// Integers of a random walk with steps up to `step` either way.
mcvec<i64> Walk(u64 n, u64 seed, i64 step = 5000) {
  std::mt19937_64 rng(seed);
  mcvec<i64> out;
  i64 v = 1000000;
  for (u64 r = 0; r < n; ++r) {
    v += static_cast<i64>(rng() % static_cast<u64>(2 * step + 1)) - step;
    out.push_back(v);
  }
  return out;
}

// Day numbers of increasing dates, one to three days apart.
mcvec<i64> Days(u64 n, u64 seed) {
  std::mt19937_64 rng(seed);
  mcvec<i64> out;
  i64 d = 738000;
  for (u64 r = 0; r < n; ++r) {
    d += 1 + static_cast<i64>(rng() % 3);
    out.push_back(d);
  }
  return out;
}

mcvec<i64> Weekdays(const mcvec<i64>& days, int shift) {
  mcvec<i64> out;
  for (const i64 d : days) out.push_back(mc::tv::floor_mod(d + shift, 7));
  return out;
}

// The stage's expression must be the one its choice builds.
DChoice Choice(int op, int lag) {
  DChoice c;
  c.op = op;
  c.lag = lag;
  return c;
}

class McDerived : public NumPlanFixture {
 protected:
  bool Plan() { return mc::m2::dtx::plan_derived_lite(td, 0, plan, false); }

  NumPlan plan;
};

TEST_F(McDerived, BuildExprNodes) {
  struct Case {
    DChoice c;
    mcvec<ExNode> nodes;
  };
  DChoice weekday;
  weekday.weekday = 1;
  weekday.shift = 3;
  weekday.op = 2;  // ignored by the weekday form
  weekday.lag = 1;
  const Case cases[] = {
      {Choice(0, 0), {ExNode{}}},
      {Choice(0, 1), {ExNode{}, {.op = 1, .left = 0, .num = 1}}},
      {Choice(1, 0), {ExNode{}, {.op = 2, .left = 0}}},
      {Choice(2, 0), {ExNode{}, {.op = 3, .left = 0}}},
      {Choice(1, 2), {ExNode{}, {.op = 2, .left = 0}, {.op = 1, .left = 1, .num = 2}}},
      {Choice(2, 1), {ExNode{}, {.op = 3, .left = 0}, {.op = 1, .left = 1, .num = 1}}},
      {weekday, {ExNode{}, {.op = 6, .left = 0, .num = 7, .snum = 3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mc::m2::dtx::build_expr(c.c), c.nodes) << c.c.op << " " << c.c.lag << " " << c.c.weekday;
  }
}

TEST_F(McDerived, ClassesTooSmallOrTooWideAreLeftAlone) {
  struct Case {
    const char* what;
    u64 rows;
    u64 slots;
    bool stubs;
  };
  const Case cases[] = {
      {"99 rows", 99, 2, false},
      {"25 numeric slots with a date", kRows, 25, false},
      {"stubs", kRows, 2, true},
  };
  for (const Case& c : cases) {
    // Every slot after the first is a copy of the first, the last a date.
    const mcvec<i64> a = Walk(c.rows, 1);
    mcvec<mc::tv::Fmt> fmts(c.slots - 1, Fmt(0));
    fmts.push_back(Fmt(6));
    Start(fmts, mcvec<mcvec<i64>>(c.slots, a));
    mc::m2::dtx::set_plan_stubs(c.stubs);
    plan = {};
    EXPECT_FALSE(Plan()) << c.what;
    EXPECT_TRUE(plan.pipes.empty()) << c.what;
    mc::m2::dtx::set_plan_stubs(false);
  }
  // 100 rows are enough, and 24 numeric slots (a date-time among them)
  // are not too many.
  const mcvec<i64> a = Walk(100, 1);
  mcvec<mc::tv::Fmt> fmts(23, Fmt(0));
  fmts.push_back(Fmt(7));
  Start(fmts, mcvec<mcvec<i64>>(24, a));
  plan = {};
  EXPECT_TRUE(Plan());
  // Equal roughness keeps slot order: each copy reads the next, and the
  // last finds no source that is not derived.
  EXPECT_EQ(plan.pipes.size(), 22u);
  EXPECT_EQ(plan.pipes.at(0).at(0).keys, (mcvec<mc::tv::Key>{{0, 0, 1}}));
  EXPECT_EQ(plan.pipes.count(22), 0u);
}

TEST_F(McDerived, PreviousRowCopyIsALagOfOne) {
  const mcvec<i64> a = Walk(kRows, 2);
  mcvec<i64> prev = {7};
  prev.insert(prev.end(), a.begin(), a.end() - 1);
  // A fixed-decimal source: the leaf scales its integers by its decimals.
  Start({Fmt(1, 2), Fmt(1, 2)}, {a, prev});
  ASSERT_TRUE(Plan());
  ASSERT_EQ(plan.pipes.size(), 1u);
  ASSERT_EQ(plan.pipes.count(1), 1u);
  const mcvec<TStage>& pipe = plan.pipes.at(1);
  ASSERT_EQ(pipe.size(), 1u);
  const TStage& st = pipe[0];
  EXPECT_EQ(st.type, 17);
  EXPECT_EQ(st.expr, mc::m2::dtx::build_expr(Choice(0, 1)));
  EXPECT_EQ(st.expr.size(), 2u);
  ASSERT_EQ(st.leaves.size(), 1u);
  EXPECT_EQ(st.leaves[0].kind, 0);
  EXPECT_EQ(st.leaves[0].a, 0);
  EXPECT_EQ(st.leaves[0].b, 2);
  EXPECT_EQ(st.keys, (mcvec<Key>{{0, 0, 0}}));
  EXPECT_EQ(st.tail_num, 2);
  EXPECT_EQ(st.tail_byte, 0);
  // Only the first row needs a correction.
  mcvec<i64> res;
  mcvec<mcvec<i64>> side;
  mcvec<i64> col = prev;
  td.sand->fwd.forward(st, col, side);
  ASSERT_EQ(side.size(), 2u);
  EXPECT_EQ(side[0].size(), 1u);
}

TEST_F(McDerived, ChangesAndRoundingOfASource) {
  const mcvec<i64> p = Walk(kRows, 10);
  mcvec<i64> diff = {0};
  mcvec<i64> change = {0};
  for (u64 r = 1; r < kRows; ++r) {
    diff.push_back(p[r] - p[r - 1]);
    const double q = (static_cast<double>(p[r]) / 100) / (static_cast<double>(p[r - 1]) / 100) - 1;
    change.push_back(static_cast<i64>(std::nearbyint(q * 1e4)));
  }
  // Tenths rounded half up to whole numbers; one row in 25 is a half,
  // which rounding to even gets wrong half the time.
  mcvec<i64> tenths;
  mcvec<i64> whole;
  for (u64 r = 0; r < kRows; ++r) {
    const i64 v = r % 25 == 0 ? 10 * static_cast<i64>(r) + 5 : p[r] / 10 * 10 + 3;
    tenths.push_back(v);
    whole.push_back((v + 5) / 10);
  }
  struct Case {
    const char* what;
    mc::tv::Fmt src_fmt;
    mcvec<i64> src;
    mc::tv::Fmt tgt_fmt;
    mcvec<i64> tgt;
    int op;
    int rmode;
  };
  const Case cases[] = {
      {"difference", Fmt(1, 2), p, Fmt(1, 2), diff, 2, 0},
      {"relative change", Fmt(1, 2), p, Fmt(1, 4), change, 1, 0},
      {"half-up copy", Fmt(1, 1), tenths, Fmt(0), whole, 0, 1},
  };
  for (const Case& c : cases) {
    Start({c.src_fmt, c.tgt_fmt}, {c.src, c.tgt});
    plan = {};
    ASSERT_TRUE(Plan()) << c.what;
    ASSERT_EQ(plan.pipes.size(), 1u) << c.what;
    const TStage& st = plan.pipes.at(1).at(0);
    EXPECT_EQ(st.expr, mc::m2::dtx::build_expr(Choice(c.op, 0))) << c.what;
    EXPECT_EQ(st.leaves.at(0).b, c.src_fmt.decimals) << c.what;
    EXPECT_EQ(st.tail_num, c.tgt_fmt.decimals) << c.what;
    EXPECT_EQ(st.tail_byte, c.rmode) << c.what;
  }
}

TEST_F(McDerived, WeekdayOfADate) {
  const mcvec<i64> days = Days(kRows, 3);
  struct Case {
    const char* what;
    int extra_values;  // rows holding values 7, 8, ... instead of the weekday
    bool derived;
  };
  const Case cases[] = {
      {"7 weekdays", 0, true},
      {"12 distinct values", 5, true},
      {"13 distinct values", 6, false},
  };
  for (const Case& c : cases) {
    mcvec<i64> wd = Weekdays(days, 3);
    for (int i = 0; i < c.extra_values; ++i) wd[static_cast<u64>(10 + 20 * i)] = 7 + i;
    Start({Fmt(6), Fmt(0)}, {days, wd});
    plan = {};
    EXPECT_EQ(Plan(), c.derived) << c.what;
    if (!c.derived) {
      EXPECT_TRUE(plan.pipes.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(plan.pipes.count(1), 1u) << c.what;
    const TStage& st = plan.pipes.at(1).at(0);
    DChoice w;
    w.weekday = 1;
    w.shift = 3;
    EXPECT_EQ(st.expr, mc::m2::dtx::build_expr(w)) << c.what;
    EXPECT_EQ(st.leaves.at(0).b, 0) << c.what;
    EXPECT_EQ(st.keys, (mcvec<Key>{{0, 0, 0}})) << c.what;
    EXPECT_EQ(st.tail_num, 0) << c.what;
  }
}

TEST_F(McDerived, TheRoughestOfTwoMutualPredictorsIsDerived) {
  // Two fixed-decimal columns within one unit of each other: each predicts
  // the other. The one with outward nudges on the peaks and troughs is the
  // rougher; it is derived, and then no longer serves as a source.
  std::mt19937_64 rng(4);
  mcvec<i64> smooth;
  mcvec<i64> nudged;
  for (u64 r = 0; r < kRows; ++r) {
    const i64 swing = 1000 + static_cast<i64>(rng() % 4000);
    const i64 v = r % 2 == 0 ? 100000 + swing : 100000 - swing;
    smooth.push_back(v);
    nudged.push_back(rng() % 10 < 3 ? v + (r % 2 == 0 ? 1 : -1) : v);
  }
  for (const bool nudged_first : {false, true}) {
    Start({Fmt(1, 2), Fmt(1, 2)}, nudged_first ? mcvec<mcvec<i64>>{nudged, smooth} : mcvec<mcvec<i64>>{smooth, nudged});
    plan = {};
    ASSERT_TRUE(Plan()) << nudged_first;
    const int tgt = nudged_first ? 0 : 1;
    ASSERT_EQ(plan.pipes.size(), 1u) << nudged_first;
    ASSERT_EQ(plan.pipes.count(tgt), 1u) << nudged_first;
    EXPECT_EQ(plan.pipes.at(tgt).at(0).keys, (mcvec<Key>{{0, 0, 1 - tgt}})) << nudged_first;
  }
}

TEST_F(McDerived, AnExpressionNoCheaperThanThePlansPipelineIsRefused) {
  EXPECT_FALSE(mc::m2::dtx::derived_pays(60, 100));
  EXPECT_FALSE(mc::m2::dtx::derived_pays(61, 100));
  EXPECT_TRUE(mc::m2::dtx::derived_pays(59.99, 100));

  const mcvec<i64> a = Walk(kRows, 5);
  mcvec<i64> prev = {7};
  prev.insert(prev.end(), a.begin(), a.end() - 1);
  Start({Fmt(0), Fmt(0)}, {a, prev});
  ASSERT_TRUE(Plan());
  const mcvec<TStage> expr_pipe = plan.pipes.at(1);
  // Against a plan that already holds the same expression every row
  // matches, but the cost is the reference's own: refused.
  NumPlan held;
  held.pipes[1] = expr_pipe;
  mc::m2::dtx::LatP unused;
  unused.id = 2;
  held.lats.push_back(unused);
  plan = held;
  EXPECT_FALSE(Plan());
  EXPECT_EQ(plan.pipes, held.pipes);
  EXPECT_EQ(plan.lats.size(), 1u);
}

TEST_F(McDerived, ReplacingPrunesLatentsNoPipelineReads) {
  const mcvec<i64> a = Walk(kRows, 6);
  mcvec<i64> prev = {7};
  prev.insert(prev.end(), a.begin(), a.end() - 1);
  Start({Fmt(0), Fmt(0), Fmt(0)}, {a, prev, Walk(kRows, 7)});
  // Slot 1 had a pipeline reading latent 2; slot 2 one reading latent 0.
  mc::tv::Decoder& m = td.sand->fwd.model;
  m.lat_i.resize(1);
  m.lat_i[0].assign(3, mcvec<i64>(kRows, 1));
  TStage by_g;
  by_g.type = 10;
  by_g.keys = {{4, 0, 2}};
  TStage by_f = by_g;
  by_f.keys = {{4, 0, 0}};
  plan.pipes[1] = {by_g};
  plan.pipes[2] = {by_f};
  for (const int id : {0, 1, 2}) {
    mc::m2::dtx::LatP lat;
    lat.id = id;
    lat.vals.assign(kRows, 1);
    plan.lats.push_back(lat);
  }
  ASSERT_TRUE(Plan());
  EXPECT_EQ(plan.pipes.at(1).at(0).type, 17);
  ASSERT_EQ(plan.lats.size(), 1u);
  EXPECT_EQ(plan.lats[0].id, 0);
}

// Lines of a daily sheet: a date, a price, the previous line's price and
// the weekday of the date.
std::string Sheet(u64 n) {
  const mcvec<i64> price = Walk(n, 8, 300);
  std::mt19937_64 rng(9);
  std::string s;
  i64 prev = 0;
  int day = 1;
  for (u64 r = 0; r < n; ++r) {
    const int month = 1 + static_cast<int>(r / 28) % 12;
    const int year = 2000 + static_cast<int>(r / (28 * 12));
    day = 1 + static_cast<int>(r % 28);
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
    const i64 p = price[r];
    s += std::string(date) + " price " + std::to_string(p / 100) + "." + std::to_string(100 + p % 100).substr(1) +
         " prev " + std::to_string(prev / 100) + "." + std::to_string(100 + prev % 100).substr(1) + " n " +
         std::to_string(rng() % 1000) + "\n";
    prev = p;
  }
  return s;
}

bool HasStage(const mc::tv::Frame& f, int type) {
  for (const mc::tv::Cls& c : f.classes) {
    for (const mc::tv::Part& p : c.parts) {
      for (const TStage& st : p.slot.stages) {
        if (st.type == type) return true;
      }
    }
  }
  return false;
}

const mc::tv::Frame& FrameOf(const mc::m2::Region& r) {
  if (r.kind == 10) return static_cast<const mc::m2::FN&>(*r.prog).frame;
  return static_cast<const mc::m2::FT&>(*r.prog).frame;
}

TEST_F(McDerived, ExpressionStageCodesAWholeText) {
  const std::string text = Sheet(600);
  const auto* p = reinterpret_cast<const u8*>(text.data());
  for (const bool stubs : {false, true}) {
    mc::ResetState();
    mc::m2::dtx::set_plan_stubs(stubs);
    mc::m2::Prog prog;
    ASSERT_TRUE(mc::m2::discover_text(p, text.size(), prog, false)) << stubs;
    ASSERT_EQ(prog.size(), 1u);
    EXPECT_EQ(HasStage(FrameOf(prog[0]), 17), !stubs);
    const std::vector<u8> data(text.begin(), text.end());
    const std::vector<u8> payload = EncodeRegions(prog, data);
    std::string out(text.size(), '\0');
    ASSERT_TRUE(mkav::mathcodec::Decode(payload.data(), payload.size(), reinterpret_cast<u8*>(out.data()), out.size()))
        << stubs;
    EXPECT_EQ(out, text) << stubs;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
