#include "coders/mathcodec/search/grid_detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "coders/mathcodec/numerics/thread_state.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace m2 = mc::m2;
using mc::mcvec;
using mc::u32;
using mc::u64;

// A fixed generator of integers in [0, span).
struct Gen {
  u32 x;
  u64 next(u64 span) {
    x = x * 1103515245 + 12345;
    return (x >> 8) % span;
  }
};

// Values written with two decimals, read back as binary64 (as a parser
// would give them).
mcvec<double> TwoDecimals(u64 n) {
  Gen g{7};
  mcvec<double> v;
  for (u64 i = 0; i < n; ++i) {
    char text[32];
    const u64 cents = 10000 + g.next(90000);
    std::snprintf(text, sizeof text, "%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                  static_cast<unsigned long long>(cents % 100));
    v.push_back(std::strtod(text, nullptr));
  }
  return v;
}

mcvec<double> Affine(u64 n, double step, double phase, u64 spread) {
  Gen g{11};
  mcvec<double> v;
  for (u64 i = 0; i < n; ++i) v.push_back(phase + step * static_cast<double>(g.next(spread)));
  return v;
}

TEST(McDetect, Grids) {
  struct Case {
    const char* name;
    mcvec<double> values;
    bool int_mode;
    double step;
    double phase;
  };
  const Case cases[] = {
      {"two decimals", TwoDecimals(1000), false, 0.01, 0},
      {"halves", Affine(300, 1, 0.5, 200), false, 1, -0.5},
      {"tens plus three", Affine(300, 10, 3, 500), true, 10, 3},
      {"quarter steps", Affine(500, 0.25, 0, 4000), false, 0.25, 0},
  };
  for (const Case& c : cases) {
    const m2::GridFit fit = m2::detect(c.values, c.int_mode, false);
    ASSERT_TRUE(fit.found) << c.name;
    EXPECT_NEAR(fit.step, c.step, c.step * 1e-9) << c.name;
    EXPECT_NEAR(fit.phase, c.phase, 1e-9) << c.name;
    EXPECT_GE(fit.score, 0.99) << c.name;
  }
}

TEST(McDetect, NothingFound) {
  mcvec<double> few = Affine(31, 1, 0, 100);
  mcvec<double> zeros(100, 0.0);
  // Only five grid indices, all on the grid.
  mcvec<double> five = Affine(200, 0.5, 0, 5);
  // 70 % of the values on one index.
  mcvec<double> lumped = Affine(300, 1, 0, 50);
  for (u64 i = 0; i < 210; ++i) lumped[i] = 7;
  // Non-finite values are dropped before counting.
  mcvec<double> inf = Affine(31, 1, 0, 100);
  for (int i = 0; i < 10; ++i) inf.push_back(INFINITY);
  // Noise on no grid coarser than the last bits of binary64.
  mcvec<double> noise;
  Gen g{3};
  for (int i = 0; i < 300; ++i) {
    const double hi = static_cast<double>(g.next(1u << 23));
    const double lo = static_cast<double>(g.next(1u << 23));
    noise.push_back(1.0 + (hi * 8388608.0 + lo) / 70368744177664.0);
  }
  const struct {
    const char* name;
    const mcvec<double>* values;
  } cases[] = {{"31 values", &few}, {"zeros", &zeros},  {"five indices", &five},
               {"lumped", &lumped}, {"infinities", &inf}, {"noise", &noise}};
  for (const auto& c : cases) {
    EXPECT_FALSE(m2::detect(*c.values, false, false).found) << c.name;
  }
  EXPECT_FALSE(m2::detect(five, true, false).found);
  EXPECT_FALSE(m2::detect(noise, false, true).found);
}

TEST(McDetect, ApproximateDivisor) {
  EXPECT_EQ(m2::agcd(101, 100, 1.5), 100);
  EXPECT_EQ(m2::agcd(101, 100, 0.5), 1);
  EXPECT_EQ(m2::agcd(100, 101, 1.5), 100);
  EXPECT_EQ(m2::agcd(30, 12, 0.5), 6);
  EXPECT_EQ(m2::agcd_list({30, 12, 9}, 0.5), 3);
  EXPECT_EQ(m2::agcd_list({}, 0.5), 0);
  // Only the first 12 entries take part.
  mcvec<double> list(12, 64.0);
  list.push_back(3);
  EXPECT_EQ(m2::agcd_list(list, 0.5), 64);
}

// Integer gaps of 100 and 101 pass only with the tolerant switch.
TEST(McDetect, TolerantIntegerGrids) {
  mcvec<double> v;
  Gen g{5};
  double x = 0;
  for (int i = 0; i < 200; ++i) {
    x += g.next(2) == 0 ? 100 : 101;
    v.push_back(x);
  }
  EXPECT_FALSE(m2::detect(v, true, false).found);
  mc::m2::g_int_tolerant = true;
  const m2::GridFit fit = m2::detect(v, true, false);
  mc::ResetState();
  EXPECT_FALSE(mc::m2::g_int_tolerant);
  // The quick tests pass; whether a grid is then accepted depends on the
  // coherence, which the drift of the odd steps keeps low.
  if (fit.found) { EXPECT_GT(fit.step, 1.000001); }
}

TEST(McDetect, PhaseCoherence) {
  const mcvec<double> on = Affine(100, 0.5, 0.25, 50);
  EXPECT_NEAR(m2::phase_c(on.data(), on.size(), 0.5), 1.0, 1e-12);
  EXPECT_EQ(m2::phase_c(on.data(), 0, 0.5), 0);
  // Quarters spread evenly over the step cancel out.
  const mcvec<double> spread = {0, 0.25, 0.5, 0.75};
  EXPECT_NEAR(m2::phase_c(spread.data(), spread.size(), 1), 0, 1e-12);
}

TEST(McDetect, RefineFindsTheExactStep) {
  mcvec<double> v;
  for (int k = -200; k <= 200; ++k) v.push_back(0.1 * k + 0.03);
  double step = 0.1000003;
  double offset = 0;
  m2::refine_prog(v.data(), v.size(), step, offset);
  EXPECT_NEAR(step, 0.1, 1e-12);
  EXPECT_NEAR(offset, 0.03, 1e-9);
}

TEST(McDetect, CandidatesFromGaps) {
  mcvec<double> out;
  m2::gen_candidates({0.3, 0.5, 0.7, 1.1}, 1e-12, 10, 0, out);
  bool tenth = false;
  for (const double c : out) tenth = tenth || std::fabs(c - 0.1) < 1e-9;
  EXPECT_TRUE(tenth);
  // The last four are the first gap over 1..4.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[out.size() - 4], 0.3);
  EXPECT_EQ(out[out.size() - 1], 0.3 / 4);
  // The random pairs come from a fixed generator.
  mcvec<double> a, b;
  m2::gen_candidates({0.3, 0.5, 0.7, 1.1, 1.3}, 1e-12, 0, 20, a);
  m2::gen_candidates({0.3, 0.5, 0.7, 1.1, 1.3}, 1e-12, 0, 20, b);
  EXPECT_EQ(a, b);
  EXPECT_GT(a.size(), 4u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
