/*
 * These tests fix the results of the numeric helpers behind latents: a median, the smallest
 * multiplier that makes values whole, a cheapest state path, largest quotients under divisibility,
 * and ticks recovered from float bits. Each helper is called directly on small inputs that can be
 * worked out by hand. Several write into output arguments that the tests reuse between calls, so
 * old contents have to be replaced.
 */
#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>

#include "coders/mathcodec/model/latents.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::i64;
using mc::mcvec;
using mc::u32;
using mc::u64;

TEST(MathcodecLat, Median) {
  EXPECT_EQ(mc::m2::dtx::median_of({3, 1, 2}), 2.0);
  // An even count averages the two middle values: (2 + 3) / 2 = 2.5. An empty list gives 0.
  EXPECT_EQ(mc::m2::dtx::median_of({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(mc::m2::dtx::median_of({}), 0.0);
}

TEST(MathcodecLat, SmallestQuantum) {
  // The answer is the smallest k that brings every x * k close to a whole number: 0.25, 0.5 and
  // 1.75 need 4, giving 1, 2 and 7. The tolerance is k times the uncertainty plus half a unit of
  // the last decimal; it grows with k, and past 0.15 the search ends with 0. An empty list gives
  // 1.
  const struct {
    mcvec<double> x;
    mcvec<double> unc;
    int dec;
    i64 want;
  } cases[] = {
      {{0.25, 0.5, 1.75}, {0, 0, 0}, 2, 4},
      {{}, {}, 2, 1},
      {{3, 7}, {0, 0}, 2, 1},
      {{3, 7}, {0, 0}, 0, 0},  // half a unit is already wider than 0.15
      {{0.1, 0.3}, {0.4, 0}, 2, 0},      // w > 0.15 at k = 1 already
      {{1.0 / 3, 2.0 / 3}, {0, 0}, 3, 3},
      {{0.001}, {0}, 3, 0},  // 1000 would need a width of 0.5
  };
  for (const auto& c : cases) EXPECT_EQ(mc::m2::dtx::min_quantum(c.x, c.unc, c.dec), c.want);
  // There has to be one uncertainty per value.
  EXPECT_THROW(mc::m2::dtx::min_quantum({0.5, 0.5}, {0}, 2), std::runtime_error);
}

TEST(MathcodecLat, Viterbi) {
  mcvec<int> path;
  // Equal costs everywhere: all zeros.
  mc::m2::dtx::viterbi(mcvec<double>(12, 1.0), 4, 3, mcvec<double>(9, 0.5), path);
  EXPECT_EQ(path, (mcvec<int>{0, 0, 0, 0}));
  mc::m2::dtx::viterbi({5, 2, 7}, 3, 1, {1}, path);
  EXPECT_EQ(path, (mcvec<int>{0, 0, 0}));
  // State 1 is cheap in rows 1 and 2 but switching costs 3: staying pays
  // only when the saving beats it.
  const mcvec<double> unary = {0, 5, 4, 0, 4, 0, 0, 5};
  // Switching there and back costs 6 and saves 4 + 4 = 8, so state 1 wins in the middle. At 5 a
  // switch the price is 10 and the path stays in state 0.
  mc::m2::dtx::viterbi(unary, 4, 2, {0, 3, 3, 0}, path);
  EXPECT_EQ(path, (mcvec<int>{0, 1, 1, 0}));
  mc::m2::dtx::viterbi(unary, 4, 2, {0, 5, 5, 0}, path);
  EXPECT_EQ(path, (mcvec<int>{0, 0, 0, 0}));
  // Zero rows with zero states give an empty path, but zero rows with two states, or a row with no
  // states, throw.
  mc::m2::dtx::viterbi({}, 0, 0, {}, path);
  EXPECT_TRUE(path.empty());
  EXPECT_THROW(mc::m2::dtx::viterbi({}, 0, 2, {0, 0, 0, 0}, path), std::runtime_error);
  EXPECT_THROW(mc::m2::dtx::viterbi({1}, 1, 0, {}, path), std::runtime_error);
}

TEST(MathcodecLat, MaximalQuotientsUnderDivisibility) {
  // Quotients 12, 6, 4 and 5 three times each (q = 1, unit 1); 7 twice.
  mcvec<i64> a;
  for (const i64 v : {12, 6, 4, 5}) a.insert(a.end(), 3, v);
  // These must not reach the result: 7 occurs only twice, and 0 and -4 are not positive. The 9 is
  // paired with the forbidden unit below.
  a.insert(a.end(), {7, 7, 0, -4, 9});
  mcvec<i64> b(a.size(), 1);
  b.back() = 3;  // a unit of 3 is not allowed
  // The old 99 shows that the output is cleared first.
  mcvec<i64> out = {99};
  std::map<i64, u64> counts;
  mc::m2::dtx::maximal_under_divisibility(a, b, 1, {1}, out, counts);
  // 4 and 6 divide 12 and are dropped; 5 divides none of the others and stays. The counts still
  // list 7, which is too rare for the result.
  EXPECT_EQ(out, (mcvec<i64>{12, 5}));
  EXPECT_EQ(counts, (std::map<i64, u64>{{4, 3}, {5, 3}, {6, 3}, {7, 2}, {12, 3}}));
  // Units divide out: a = 24 with b = 2 x 2 gives 12.
  mc::m2::dtx::maximal_under_divisibility({24, 24, 24}, {4, 4, 4}, 2, {2}, out, counts);
  EXPECT_EQ(out, (mcvec<i64>{12}));
  mc::m2::dtx::maximal_under_divisibility({24, 24}, {4, 4}, 2, {2}, out, counts);
  EXPECT_TRUE(out.empty());
  mc::m2::dtx::maximal_under_divisibility({24, 24, 24}, {4, 4, 4}, 0, {2}, out, counts);
  EXPECT_TRUE(out.empty());
}

TEST(MathcodecLat, ExactTicks) {
  // 32-bit patterns are sign-extended to i64, the form in which the function takes its input.
  const auto f32 = [](float v) { return static_cast<i64>(static_cast<mc::i32>(std::bit_cast<u32>(v))); };
  const auto f64 = [](double v) { return std::bit_cast<i64>(v); };
  mcvec<i64> ticks;
  mcvec<char> exact;
  mc::m2::dtx::exact_ticks_v({f32(0.1f)}, {10}, 32, 1, ticks, exact);
  EXPECT_EQ(ticks, (mcvec<i64>{1}));
  EXPECT_EQ(exact, (mcvec<char>{1}));
  // A tick is the value times its unit, rounded: 2.35 * 20 = 47. 0.1234 * 100 = 12.34 gives tick
  // 12, which does not lead back to the value, so it is not exact.
  mc::m2::dtx::exact_ticks_v({f64(2.35), f64(-0.05), f64(0.1234)}, {20, 100, 100}, 64, 2, ticks, exact);
  EXPECT_EQ(ticks, (mcvec<i64>{47, -5, 12}));
  EXPECT_EQ(exact, (mcvec<char>{1, 1, 0}));
  // No positive unit: the nearest tick, never exact.
  mc::m2::dtx::exact_ticks_v({f64(1.5)}, {0}, 64, 1, ticks, exact);
  EXPECT_EQ(ticks, (mcvec<i64>{0}));
  EXPECT_EQ(exact, (mcvec<char>{0}));
  // The product is far outside i64; the tick becomes INT64_MIN and is marked inexact.
  mc::m2::dtx::exact_ticks_v({f64(1e300)}, {10}, 64, 1, ticks, exact);
  EXPECT_EQ(ticks, (mcvec<i64>{INT64_MIN}));
  EXPECT_EQ(exact, (mcvec<char>{0}));
  EXPECT_THROW(mc::m2::dtx::exact_ticks_v({f64(1), f64(2)}, {1}, 64, 0, ticks, exact), std::runtime_error);
}

TEST(MathcodecLat, LatentRecordIsAPlainValue) {
  mc::m2::dtx::LatP p;
  p.id = 3;
  p.fl = true;
  p.fvals = {1.5};
  p.name = "M4";
  const mc::m2::dtx::LatP q = p;
  EXPECT_EQ(q.id, 3);
  EXPECT_TRUE(q.fl);
  EXPECT_EQ(q.fvals, p.fvals);
  EXPECT_EQ(q.name, "M4");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
