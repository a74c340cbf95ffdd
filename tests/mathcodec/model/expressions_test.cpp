/*
 * These tests drive expression trees over columns of doubles that are carried as u64 bit patterns,
 * so every result is compared bit for bit. A tree is a flat node list in which a node names its
 * children by index; evb takes the list, the index of the root and the columns, and refuses bad
 * nodes with a message. Most cases build one node over one leaf through Apply, and one test runs
 * random columns through both evb and the native ev. The rest covers the helpers beside the
 * evaluator: floor and rounding division, powers of ten, the quantiser, and predictions returned
 * as float bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "coders/mathcodec/model/expressions.h"
#include "coders/mathcodec/numerics/soft_float.h"
#include "tests/mathcodec/stream_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

constexpr i64 kMin = std::numeric_limits<i64>::min();
constexpr i64 kMax = std::numeric_limits<i64>::max();

// Comparing bits instead of doubles makes NaN equal to NaN and keeps -0.0 apart from 0.0, which
// several expectations below rely on.
u64 F(double d) { return std::bit_cast<u64>(d); }

using mctest::Message;

tv::ExNode Leaf(int index) { return tv::ExNode{.op = 0, .index = index}; }
// The trailing arguments are num, arg, snum in that order, so Unary(4, 0, 2, 1) has num 2 and arg
// 1.
tv::ExNode Unary(int op, int child, u64 num = 0, int arg = 0, i64 snum = 0) {
  return tv::ExNode{.op = op, .left = child, .arg = arg, .num = num, .snum = snum};
}

mcvec<u64> Floats(std::initializer_list<double> v) {
  mcvec<u64> out;
  for (double d : v) out.push_back(F(d));
  return out;
}

// One node over one leaf column.
mcvec<u64> Apply(const tv::ExNode& node, const mcvec<u64>& column) {
  // The leaf is node 0 and the tested node is node 1, so a node passed in must name child 0.
  const mcvec<tv::ExNode> nodes = {Leaf(0), node};
  return tv::evb(nodes, 1, {column});
}

TEST(McExpr, IntegerRules) {
  struct Case {
    i64 n, d, div, mod;
  };
  // The quotient rounds down and the remainder takes the divisor's sign: -7 / 2 is -3.5, so -4,
  // and -7 - 2 * -4 = 1. kMin / -1 does not fit and wraps back to kMin. kMin / kMax is just below
  // -1, so -2, which leaves kMin + 2 * kMax = kMax - 1.
  const Case cases[] = {
      {7, 2, 3, 1},     {-7, 2, -4, 1},   {7, -2, -4, -1}, {-7, -2, 3, -1},
      {kMin, -1, kMin, 0}, {kMin, 1, kMin, 0}, {kMax, -1, -kMax, 0}, {kMin, kMax, -2, kMax - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tv::floor_div(c.n, c.d), c.div) << c.n << " / " << c.d;
    EXPECT_EQ(tv::floor_mod(c.n, c.d), c.mod) << c.n << " % " << c.d;
  }
  // Halves round away from zero on both sides: 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(tv::round_div(5, 2), 3);
  EXPECT_EQ(tv::round_div(-5, 2), -3);
  EXPECT_EQ(tv::round_div(4, 3), 1);
  EXPECT_EQ(tv::round_div(-4, 3), -1);
  // Exponents of zero and below give 1. From 19 on the power no longer fits and is kept modulo
  // 2^64; 10^64 has 2^64 as a factor, so it becomes 0, and huge exponents give 0 as well.
  EXPECT_EQ(tv::pow10(0), 1);
  EXPECT_EQ(tv::pow10(-3), 1);
  EXPECT_EQ(tv::pow10(18), 1000000000000000000);
  EXPECT_EQ(tv::pow10(19), static_cast<i64>(10000000000000000000ull));
  EXPECT_EQ(tv::pow10(64), 0);
  EXPECT_EQ(tv::pow10(std::numeric_limits<i64>::max()), 0);
  // A divisor that is zero, or whose double wraps to zero, fails cleanly.
  for (auto call : {+[] { tv::floor_div(1, 0); }, +[] { tv::floor_mod(kMin, 0); },
                    +[] { tv::round_div(3, 0); }, +[] { tv::round_div(3, kMin); },
                    +[] { tv::round_div(-3, kMin); }}) {
    EXPECT_EQ(Message(call), "bad stage divisor");
  }
}

TEST(McExpr, LagChangeDifferenceRatio) {
  const mcvec<u64> x = Floats({1.0, 2.0, 4.0, 0.0, 3.0});
  // Op 1 looks num rows back: with 2, row 2 shows row 0, and the first two rows have nothing to
  // show.
  EXPECT_EQ(Apply(Unary(1, 0, 2), x), Floats({NAN, NAN, 1.0, 2.0, 4.0}));
  // A lag longer than the column is no error; every row is NaN.
  EXPECT_EQ(Apply(Unary(1, 0, 9), x), mcvec<u64>(5, mcf::kNaN));
  // 3 / 0 is infinite: replaced by NaN like every non-finite result.
  EXPECT_EQ(Apply(Unary(2, 0), x), Floats({NAN, 1.0, 1.0, -1.0, NAN}));
  // Op 3 subtracts the previous row, so unlike the relative change above it stays finite after a
  // zero: 3 - 0 = 3.
  EXPECT_EQ(Apply(Unary(3, 0), x), Floats({NAN, 1.0, 2.0, -4.0, 3.0}));
  // Op 5 divides its left child by its right one: 1 / 2 = 0.5, and 3 / 0 becomes NaN.
  const mcvec<tv::ExNode> ratio = {Leaf(0), Leaf(1), tv::ExNode{.op = 5, .left = 0, .right = 1}};
  EXPECT_EQ(tv::evb(ratio, 2, {Floats({1, 3}), Floats({2, 0})}), Floats({0.5, NAN}));
  // Three ways to reach outside the input: a second column shorter than the first, a root index
  // equal to the node count, and a leaf naming a column that was not passed.
  EXPECT_EQ(Message([&] { tv::evb(ratio, 2, {Floats({1, 3}), Floats({2})}); }), "index out of range");
  EXPECT_EQ(Message([&] { tv::evb(ratio, 3, {x, x}); }), "index out of range");
  EXPECT_EQ(Message([&] { tv::evb(ratio, 2, {x}); }), "index out of range");
}

TEST(McExpr, Windows) {
  const mcvec<u64> x = Floats({1.0, 2.0, 4.0, -0.0, 0.0});
  // In op 4, num is the window width and arg the statistic, here 1 for the sum. With width 1 the
  // column must come back unchanged, including -0.0, which a sum started from +0.0 would turn into
  // 0.0.
  EXPECT_EQ(Apply(Unary(4, 0, 1, 1), x), x);
  // Rows before the first full window are NaN; after that row 2 is 2 + 4 = 6, and the mean below
  // halves it to 3.
  EXPECT_EQ(Apply(Unary(4, 0, 2, 1), x), Floats({NAN, 3.0, 6.0, 4.0, 0.0}));
  EXPECT_EQ(Apply(Unary(4, 0, 2, 0), x), Floats({NAN, 1.5, 3.0, 2.0, 0.0}));
  // A window wider than the column never fills, and a window of zero rows has no value either.
  EXPECT_EQ(Apply(Unary(4, 0, 9, 0), x), mcvec<u64>(5, mcf::kNaN));
  EXPECT_EQ(Apply(Unary(4, 0, 0, 1), x), mcvec<u64>(5, mcf::kNaN));
  // The sample deviation of a one-row window divides by zero.
  EXPECT_EQ(Apply(Unary(4, 0, 1, 4), x), mcvec<u64>(5, mcf::kNaN));
  // Arg 3 divides by the row count: 1 and 3 lie 1 away from their mean 2, so the deviation is
  // sqrt((1 + 1) / 2) = 1.
  EXPECT_EQ(Apply(Unary(4, 0, 2, 3), Floats({1, 3, 3})), Floats({NAN, 1.0, 0.0}));
  // Arg 2 is the root of the mean square: sqrt((9 + 16) / 2) = sqrt(12.5).
  EXPECT_EQ(Apply(Unary(4, 0, 2, 2), Floats({3, 4})), Floats({NAN, std::sqrt(12.5)}));
  // Minimum and maximum keep the later of two equal zeros.
  EXPECT_EQ(Apply(Unary(4, 0, 2, 5), x), Floats({NAN, 1.0, 2.0, -0.0, 0.0}));
  EXPECT_EQ(Apply(Unary(4, 0, 2, 9), x), Floats({NAN, 2.0, 4.0, 4.0, 0.0}));
  // A NaN spoils each window that holds it, so the maximum must not skip over it.
  EXPECT_EQ(Apply(Unary(4, 0, 2, 9), Floats({1, NAN, 2})), Floats({NAN, NAN, NAN}));
}

TEST(McExpr, Modulo) {
  // The result takes the sign of the modulus: -7.5 + 8 = 0.5. A remainder of zero keeps the sign
  // of the dividend, hence -0.0 for -4.0.
  EXPECT_EQ(Apply(Unary(6, 0, 2), Floats({-7.5, 7.5, 1.0, -4.0, 5.0})), Floats({0.5, 1.5, 1.0, -0.0, 1.0}));
  EXPECT_EQ(Apply(Unary(6, 0, 0), Floats({1.0, 2.0})), mcvec<u64>(2, mcf::kNaN));
  // snum is added before the remainder is taken: 5 + 1 = 6, a multiple of 3.
  EXPECT_EQ(Apply(Unary(6, 0, 3, 0, 1), Floats({5.0})), Floats({0.0}));
  // num is stored unsigned but read as signed, so this is modulus -3: 4 - 6 = -2.
  EXPECT_EQ(Apply(Unary(6, 0, static_cast<u64>(-3)), Floats({4.0})), Floats({-2.0}));
  // The remainder is exact far beyond the modulus.
  EXPECT_EQ(Apply(Unary(6, 0, 7), Floats({1e300})), Floats({std::fmod(1e300, 7.0)}));
}

TEST(McExpr, RefusesBadTrees) {
  // A child that is not below its node, and nesting past 64.
  const mcvec<tv::ExNode> loop = {Leaf(0), Unary(3, 1)};
  EXPECT_EQ(Message([&] { tv::evb(loop, 1, {Floats({1})}); }), "bad expression node");
  mcvec<tv::ExNode> deep = {Leaf(0)};
  // Node i + 1 sits on node i, so root 63 spans 64 nodes including the leaf, which is the limit,
  // and root 64 spans 65.
  for (int i = 0; i < 64; ++i) deep.push_back(Unary(3, i));
  EXPECT_EQ(Message([&] { tv::evb(deep, 63, {Floats({1})}); }), "");
  EXPECT_EQ(Message([&] { tv::evb(deep, 64, {Floats({1})}); }), "bad expression node");
  // With no columns there are no rows, and the result is empty even for op 7.
  EXPECT_TRUE(tv::evb({tv::ExNode{.op = 7}}, 0, {}).empty());
}

// A random expression over random columns: the native twin gives the same
// bits.
TEST(McExpr, NativeTwinMatches) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  mcvec<mcvec<u64>> soft(2);
  mcvec<mcvec<double>> native(2);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 200; ++i) {
      // Both columns get zeros in the same rows, so the ratio there is 0 / 0 and NaN flows into
      // the outer node.
      const double v = i % 17 == 0 ? 0.0 : value(rng);
      soft[c].push_back(F(v));
      native[c].push_back(v);
    }
  }
  for (int arg = 0; arg <= 6; ++arg) {
    for (const int op : {1, 2, 3, 4, 6}) {
      // Node 3 applies the op under test to the ratio in node 2. num is the modulus 3 for op 6 and
      // the lag or width 4 for the ops that use one.
      const mcvec<tv::ExNode> nodes = {Leaf(0), Leaf(1), tv::ExNode{.op = 5, .left = 0, .right = 1},
                                       Unary(op, 2, op == 6 ? 3 : 4, arg, -2)};
      const mcvec<u64> a = tv::evb(nodes, 3, soft);
      const mcvec<double> b = tv::ev(nodes, 3, native);
      ASSERT_EQ(a.size(), b.size());
      for (u64 i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], F(b[i])) << op << " " << arg << " row " << i;
    }
  }
  EXPECT_EQ(tv::roll_sum_b(soft[0], 5).size(), 200u);
  const mcvec<double> sums = tv::roll_sum(native[0], 5);
  for (u64 i = 0; i < 200; ++i) EXPECT_EQ(tv::roll_sum_b(soft[0], 5)[i], F(sums[i]));
}

TEST(McExpr, WindowBudget) {
  const mcvec<u64> x(4096, F(1.0));
  {
    // 2^24 + 256 operations for a one-byte block: a 4096-wide window over
    // 4096 rows fits, the same over 8192 rows of 4096 does not.
    const tv::SumBudgetScope budget(1);
    // Apply passes no limit, so the scope object has to be alive while it runs. The calls with arg
    // 3 and 9 show that the limit is not for sums alone.
    EXPECT_EQ(Message([&] { Apply(Unary(4, 0, 4096, 1), x); }), "");
    const mcvec<u64> wide(8192, F(1.0));
    EXPECT_EQ(Message([&] { Apply(Unary(4, 0, 4096, 3), wide); }), "expression too costly");
    EXPECT_EQ(Message([&] { Apply(Unary(4, 0, 4096, 9), wide); }), "expression too costly");
  }
}

TEST(McExpr, Quantiser) {
  struct Case {
    double x;
    int digits;
    bool half_up;
    bool ok;
    i64 out;
  };
  // Without half_up, ties go to the even neighbour: 2.5 gives 2, and 1.25 at one digit is 12.5,
  // giving 12. With it, ties go upwards, so -2.5 gives -2. Negative digits count as zero: 3.5 at
  // -2 still gives 4.
  const Case cases[] = {
      {2.5, 0, false, true, 2},   {2.5, 0, true, true, 3},    {-2.5, 0, false, true, -2},
      {-2.5, 0, true, true, -2},  {1.0e19, 0, false, false, 0}, {1.25, 1, false, true, 12},
      {-0.004, 2, true, true, 0}, {-0.006, 2, true, true, -1}, {NAN, 0, false, false, 0},
      {3.5, -2, false, true, 4},
  };
  for (const Case& c : cases) {
    // Starting at 99 shows that a refused value, NaN or 1e19, writes 0 to out and does not leave
    // it alone.
    i64 out = 99;
    EXPECT_EQ(tv::quant1b(F(c.x), c.digits, c.half_up, out), c.ok) << c.x;
    EXPECT_EQ(out, c.out) << c.x << " digits " << c.digits;
  }
}

TEST(McExpr, Predictions) {
  // 5 / 2 is rounded to 3 when the flag is false and floored to 2 when it is true; the result is
  // the bit pattern of that number as a double.
  EXPECT_EQ(tv::gen_bits_b(5, 2, 64, false, 1, F(1.0)), static_cast<i64>(F(3.0)));
  EXPECT_EQ(tv::gen_bits_b(5, 2, 64, true, 1, F(1.0)), static_cast<i64>(F(2.0)));
  EXPECT_EQ(tv::gen_bits_b(5, 2, 32, false, 1, F(1.0)), 0x40400000);
  // 32-bit results are sign-extended into i64, so the pattern of -1.0f becomes a negative number.
  // Here -1 * 10 / 10.0 = -1.
  EXPECT_EQ(tv::gen_bits_b(-1, 1, 32, false, 10, F(10.0)), static_cast<i64>(static_cast<i32>(0xBF800000)));
  EXPECT_EQ(Message([] { tv::gen_bits_b(5, 0, 64, false, 1, F(1.0)); }), "bad stage divisor");
  EXPECT_EQ(Message([] { tv::gen_bits_b(5, kMin, 64, false, 1, F(1.0)); }), "bad stage divisor");

  tv::TStage stage;
  stage.byte1 = 32;
  mcvec<i64> out;
  // byte1 picks the float width. 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so it
  // rounds to 2^24, pattern 0x4B800000.
  tv::conveq_pred(stage, {16777217, -3}, out);
  EXPECT_EQ(out, (mcvec<i64>{0x4B800000, static_cast<i64>(static_cast<i32>(0xC0400000))}));
  stage.byte1 = 64;
  stage.digits = 2;
  // The integers are read as scaled by 10^digits: 125 becomes 1.25. The old contents of out are
  // replaced.
  tv::conveq_pred(stage, {125, 1}, out);
  EXPECT_EQ(out, (mcvec<i64>{static_cast<i64>(F(1.25)), static_cast<i64>(F(0.01))}));
  // 10^400 is beyond the range of a double; the prediction is then the pattern of +0.0, not an
  // error.
  stage.digits = 400;
  tv::conveq_pred(stage, {7}, out);
  EXPECT_EQ(out, (mcvec<i64>{0}));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
