// A planning state as text discovery leaves it for the numeric planners:
// one named class (plus misc) whose slots have the given formats and whose
// value columns hold the given integers (floats as their IEEE bits).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>

#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/slots/numeric_plan.h"

namespace mctest {

using mc::i64;
using mc::mcvec;
using mc::u64;

class NumPlanFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    mc::m2::dtx::set_plan_stubs(false);
    mc::ResetState();
  }

  static mc::tv::Fmt Fmt(int type, int decimals = 0, int float_bits = 64) {
    mc::tv::Fmt f;
    f.type = type;
    f.decimals = decimals;
    f.float_bits = float_bits;
    return f;
  }

  // Class 0 with one slot per format (separated by literal commas) and
  // class 1 misc; slot s's value column is cols[s].
  void Start(const mcvec<mc::tv::Fmt>& fmts, const mcvec<mcvec<i64>>& cols) {
    td.sand = std::make_unique<mc::m2::dtx::Sand>();
    mc::tv::Frame& f = td.sand->frame;
    f.ncls = 2;
    f.nnamed = 1;
    mc::tv::Cls c;
    c.named = true;
    c.name = "L0";
    for (u64 s = 0; s < fmts.size(); ++s) {
      if (s > 0) c.parts.push_back({true, ",", {}});
      mc::tv::Part p;
      p.lit = false;
      p.slot.fmt = fmts[s];
      c.slot_parts.push_back(static_cast<int>(c.parts.size()));
      c.parts.push_back(p);
    }
    c.nslots = static_cast<int>(fmts.size());
    mc::tv::Cls misc;
    misc.name = "misc";
    f.classes = {c, misc};
    for (u64 s = 0; s < cols.size(); ++s) td.sand->ref(0, static_cast<int>(s), cols[s]);
  }

  static i64 Bits(double v) { return std::bit_cast<i64>(v); }
  // A 32-bit float as the parser stores it: its bits sign-extended.
  static i64 Bits32(float v) { return static_cast<i64>(std::bit_cast<mc::i32>(v)); }

  mc::m2::dtx::TD td;
};

}  // namespace mctest
