#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/model/frame.h"
#include "coders/mathcodec/slots/derived_slots.h"
#include "coders/mathcodec/slots/numeric_plan.h"
#include "coders/mathcodec/slots/slot_planning.h"
#include "coders/mathcodec/text_discovery/entry.h"
#include "tests/mathcodec/numplan_fixture.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::m2::dtx::NumPlan;
using mc::m2::dtx::plan_class;

class McNumPlan : public NumPlanFixture {
 protected:
  // `n` rows of a slowly rising series, as floats (type 4), integers or
  // day numbers.
  static mcvec<i64> Floats(u64 n) {
    mcvec<i64> v;
    for (u64 i = 0; i < n; ++i) v.push_back(Bits(100.0 + static_cast<double>(i % 37) * 0.25));
    return v;
  }
  static mcvec<i64> Ints(u64 n) {
    mcvec<i64> v;
    for (u64 i = 0; i < n; ++i) v.push_back(static_cast<i64>(1000 + (i * 7919) % 613));
    return v;
  }
};

// Which classes the planner looks at: some slot must be a float, scaled
// decimal, date or date-time, with at least 256 rows and at most 24
// numeric slots; a class it declines keeps its plan untouched.
TEST_F(McNumPlan, EntryTest) {
  struct Case {
    const char* name;
    mcvec<int> types;
    u64 rows;
    bool qualifies;
  };
  const mcvec<Case> cases = {
      {"integers only", {0, 1, 0}, 1000, false},
      {"float, 255 rows", {4, 0}, 255, false},
      {"float, 256 rows", {4, 0}, 256, true},
      {"text and hex slots do not count", {2, 3, 0}, 1000, false},
      {"25 numeric slots with a date", {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 300, false},
      {"24 numeric slots with a date", {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mcvec<mc::tv::Fmt> fmts;
    mcvec<mcvec<i64>> cols;
    for (const int t : c.types) {
      fmts.push_back(Fmt(t, t == 1 ? 2 : 0));
      cols.push_back(t == 4 ? Floats(c.rows) : t == 6 ? Ints(c.rows) : Ints(c.rows));
    }
    Start(fmts, cols);
    NumPlan plan;
    plan.pipes[99] = {};
    EXPECT_EQ(plan_class(td, 0, plan, false), c.qualifies);
    if (!c.qualifies) {
      EXPECT_EQ(plan.pipes.size(), 1u);
      EXPECT_TRUE(plan.lats.empty());
    }
  }
}

// Date-times alone qualify a class but no family plans them.
TEST_F(McNumPlan, DateTimesAloneGiveAnEmptyPlan) {
  Start({Fmt(7), Fmt(7)}, {Ints(400), Ints(400)});
  NumPlan plan;
  ASSERT_TRUE(plan_class(td, 0, plan, false));
  EXPECT_TRUE(plan.pipes.empty());
  EXPECT_TRUE(plan.lats.empty());
}

// The test switch brings back planners that find nothing.
TEST_F(McNumPlan, StubSwitch) {
  Start({Fmt(4), Fmt(0)}, {Floats(400), Ints(400)});
  mc::m2::dtx::set_plan_stubs(true);
  NumPlan plan;
  EXPECT_FALSE(plan_class(td, 0, plan, false));
  EXPECT_FALSE(mc::m2::dtx::plan_derived_lite(td, 0, plan, false));
  mc::m2::dtx::set_plan_stubs(false);
  EXPECT_TRUE(plan_class(td, 0, plan, false));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest

// --- whole-text checks ---

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Python's repr of a double: the shortest text that reads back, with ".0"
// on whole numbers.
std::string Repr(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A daily price file as bench/mathcodec/make_prices.py writes it: trading
// days, a price rising about a hundredfold in ticks of 0.01, 0.1 then 1 by
// era (a few rows carry the binary noise of tick count times tick size),
// volume in lots of 100, 10 then 1, the close adjusted for two 2:1 splits,
// and the running total of the volume.
std::string PriceText(int rows) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::exponential_distribution<double> expo(1.0);
  const double tick[3] = {0.01, 0.1, 1.0};
  const int per_unit[3] = {100, 10, 1};
  const i64 lot[3] = {100, 10, 1};
  const int era_end[3] = {rows * 3 / 10, rows * 6 / 10, rows};
  std::string out = "date,open,high,low,close,volume,adj_close,total_volume\n";
  double value = 8.0;
  i64 total = 0;
  i64 day = 0;  // days after 2004-01-02, a Friday
  auto next_day = [&] {
    do ++day;
    while ((day + 4) % 7 >= 5 || uni(rng) < 0.035);
  };
  for (int r = 0; r < rows; ++r) {
    const int era = r < era_end[0] ? 0 : r < era_end[1] ? 1 : 2;
    auto ticks = [&](double v) { return std::max<i64>(1, std::llround(v * per_unit[era])); };
    const i64 open_t = ticks(value * (1 + 0.004 * gauss(rng)));
    value *= 1 + 0.0011 + 0.015 * gauss(rng);
    const i64 close_t = ticks(value);
    const i64 high_t = std::max(open_t, close_t) + static_cast<i64>(expo(rng) * 0.006 * value * per_unit[era]);
    const i64 low_t = std::max<i64>(1, std::min(open_t, close_t) - static_cast<i64>(expo(rng) * 0.006 * value * per_unit[era]));
    const i64 volume = lot[era] * std::max<i64>(1, std::llround(std::exp(13.5 + 0.25 * gauss(rng)) / static_cast<double>(lot[era])));
    total += volume;
    const double factor = r < rows / 4 ? 0.25 : r < rows * 3 / 5 ? 0.5 : 1.0;
    const bool noisy = uni(rng) < 0.08;
    auto price = [&](i64 t) {
      return noisy ? Repr(static_cast<double>(t) * tick[era]) : Repr(static_cast<double>(t) / per_unit[era]);
    };
    const std::string close = price(close_t);
    // Civil date of `day` after 2004-01-02 (days from 1970: 12419).
    const i64 z = day + 12419 + 719468;
    const i64 era400 = z / 146097;
    const i64 doe = z - era400 * 146097;
    const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const i64 mp = (5 * doy + 2) / 153;
    const i64 d = doy - (153 * mp + 2) / 5 + 1;
    const i64 m = mp < 10 ? mp + 3 : mp - 9;
    const i64 y = yoe + era400 * 400 + (m <= 2 ? 1 : 0);
    char date[48];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
    out += std::string(date) + "," + price(open_t) + "," + price(high_t) + "," + price(low_t) + "," + close + "," +
           std::to_string(volume) + "," + Repr(std::stod(close) * factor) + "," + std::to_string(total) + "\n";
    next_day();
  }
  return out;
}

// What the planners make of a daily price file: the weekday stage on the
// date, the "F" latent of the volume lots, tick chains (type 8) on the
// prices, high and low against the larger and smaller of open and close
// (type 13), the adjusted close reading the close through a float factor
// (type 15) and an expression (type 17) between the volume and its
// running total; the block decodes back and is at most 70 % of the one
// coded without the planners.
TEST(McNumPlanText, PriceFile) {
  const std::string text = PriceText(5000);
  const auto* p = reinterpret_cast<const mc::u8*>(text.data());
  mc::m2::Prog prog;
  ASSERT_TRUE(mc::m2::discover_text(p, text.size(), prog, false));
  mc::ResetState();
  const auto* ft = dynamic_cast<const mc::m2::FT*>(prog[0].prog.get());
  ASSERT_NE(ft, nullptr);
  const mc::tv::Cls& cls = ft->frame.classes[0];
  ASSERT_EQ(cls.nslots, 8);
  auto has_stage = [&](int slot, int type) {
    const mc::tv::Slot& s = cls.parts[static_cast<u64>(cls.slot_parts[static_cast<u64>(slot)])].slot;
    return std::any_of(s.stages.begin(), s.stages.end(), [&](const mc::tv::TStage& st) { return st.type == type; });
  };
  EXPECT_TRUE(has_stage(0, 14));
  for (const int slot : {1, 2, 3, 4}) EXPECT_TRUE(has_stage(slot, 8)) << slot;
  EXPECT_TRUE(has_stage(2, 13));
  EXPECT_TRUE(has_stage(3, 13));
  EXPECT_TRUE(has_stage(6, 15));
  EXPECT_TRUE(has_stage(5, 17) || has_stage(7, 17));
  // "F" and "g" (integers), then the reader's factors (floats).
  EXPECT_EQ(cls.lat_kinds, (mcvec<int>{0, 0, 1}));

  auto code = [&](bool stubs) {
    mc::m2::dtx::set_plan_stubs(stubs);
    std::vector<mc::u8> block;
    EXPECT_TRUE(mkav::mathcodec::Encode(p, text.size(), {}, block, nullptr, {}));
    std::string back(text.size(), '\0');
    EXPECT_TRUE(mkav::mathcodec::Decode(block.data(), block.size(), reinterpret_cast<mc::u8*>(back.data()), back.size()));
    EXPECT_EQ(back, text);
    return block.size();
  };
  const u64 planned = code(false);
  const u64 stubs = code(true);
  mc::m2::dtx::set_plan_stubs(false);
  EXPECT_LE(planned * 10, stubs * 7) << planned << " against " << stubs;
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
