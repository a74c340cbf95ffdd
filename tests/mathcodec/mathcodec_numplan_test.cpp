#include <gtest/gtest.h>

#include "coders/mathcodec/mathcodec_numplan.h"
#include "coders/mathcodec/mathcodec_slotplan.h"
#include "tests/mathcodec/numplan_fixture.h"

namespace mctest {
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
}  // namespace mctest
