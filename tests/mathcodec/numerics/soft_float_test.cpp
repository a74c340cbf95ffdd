/*
 * Exercises binary64 and binary32 arithmetic done on integer bit patterns, and the sine, cosine
 * and arctangent that must give the same bits on every machine. Tables hold the edge cases of each
 * operation, followed by direct checks of the packing step that turns a sign, an exponent and a
 * wide mantissa into a rounded result. A bulk comparison with the processor covers ordinary
 * values. The trigonometric functions are checked for their special inputs, for exact patterns and
 * for closeness to the standard library.
 */
#include "coders/mathcodec/numerics/soft_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "coders/mathcodec/numerics/deterministic_math.h"
#include "tests/mathcodec/numerics_check.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

u64 B(double x) { return std::bit_cast<u64>(x); }

constexpr u64 kInf = 0x7FF0000000000000;
constexpr u64 kMinusInf = 0xFFF0000000000000;
constexpr u64 kMinusZero = 0x8000000000000000;

TEST(McMcf, ArithmeticEdges) {
  // A NaN operand comes back with its sign and payload kept and its quiet bit set, so
  // 0x7FF0000000000001 becomes 0x7FF8000000000001; where both are NaN, the first one is expected.
  // Invalid operations without a NaN operand, such as 0 / 0, give kDefaultNaN. Narrowing to
  // binary32 drops the low 29 payload bits, so payload bit 29 becomes bit 0. Ties go to the even
  // neighbour: 2^53 + 1 falls to 2^53, but 2^53 + 3 rises to 2^53 + 4.
  const struct {
    const char* what;
    u64 got, want;
  } cases[] = {
      {"1 + -1", mcf::add(B(1.0), B(-1.0)), 0},
      {"-0 + -0", mcf::add(kMinusZero, kMinusZero), kMinusZero},
      {"+0 + -0", mcf::add(0, kMinusZero), 0},
      {"-0 + +0", mcf::add(kMinusZero, 0), 0},
      {"inf + -inf", mcf::add(kInf, kMinusInf), mcf::kDefaultNaN},
      {"inf + inf", mcf::add(kInf, kInf), kInf},
      {"inf + 1", mcf::add(B(1.0), kMinusInf), kMinusInf},
      {"0 + b", mcf::add(kMinusZero, B(-3.5)), B(-3.5)},
      {"NaN + NaN", mcf::add(0xFFF0000000000005, 0x7FF8000000000007), 0xFFF8000000000005},
      {"sNaN + 1", mcf::add(0x7FF0000000000001, B(1.0)), 0x7FF8000000000001},
      {"1 + sNaN", mcf::add(B(1.0), 0x7FF0000000000001), 0x7FF8000000000001},
      {"min * 0.5", mcf::mul(1, B(0.5)), 0},
      {"min * 1.5", mcf::mul(1, B(1.5)), 2},
      {"-min * 0.5", mcf::mul(0x8000000000000001, B(0.5)), kMinusZero},
      {"0 * inf", mcf::mul(kMinusZero, kInf), mcf::kDefaultNaN},
      {"-2 * inf", mcf::mul(B(-2.0), kInf), kMinusInf},
      {"max * 2", mcf::mul(0x7FEFFFFFFFFFFFFF, B(2.0)), kInf},
      {"1 / 3", mcf::div(B(1.0), B(3.0)), 0x3FD5555555555555},
      {"1 / +0", mcf::div(B(1.0), 0), kInf},
      {"-1 / +0", mcf::div(B(-1.0), 0), kMinusInf},
      {"0 / 0", mcf::div(0, 0), mcf::kDefaultNaN},
      {"inf / inf", mcf::div(kInf, kMinusInf), mcf::kDefaultNaN},
      {"1 / -inf", mcf::div(B(1.0), kMinusInf), kMinusZero},
      {"min / 2", mcf::div(1, B(2.0)), 0},
      {"sqrt 2", mcf::sqrt(B(2.0)), 0x3FF6A09E667F3BCD},
      {"sqrt -0", mcf::sqrt(kMinusZero), kMinusZero},
      {"sqrt -1", mcf::sqrt(B(-1.0)), mcf::kDefaultNaN},
      {"sqrt -inf", mcf::sqrt(kMinusInf), mcf::kDefaultNaN},
      {"sqrt inf", mcf::sqrt(kInf), kInf},
      {"sqrt min", mcf::sqrt(1), B(std::ldexp(1.0, -537))},
      {"sqrt sNaN", mcf::sqrt(0xFFF0000000000003), 0xFFF8000000000003},
      {"to_f32 sNaN", mcf::to_f32(0x7FF0000000000001), 0x7FC00000},
      {"to_f32 NaN payload", mcf::to_f32(0xFFF0000020000000), 0xFFC00001},
      {"to_f32 max", mcf::to_f32(0x7FEFFFFFFFFFFFFF), 0x7F800000},
      {"to_f32 2^-150", mcf::to_f32(B(std::ldexp(1.0, -150))), 0},
      {"to_f32 above 2^-150", mcf::to_f32(B(std::ldexp(1.0, -150)) + 1), 1},
      {"to_f32 -min", mcf::to_f32(0x8000000000000001), 0x80000000},
      {"to_f32 1/3", mcf::to_f32(0x3FD5555555555555), 0x3EAAAAAB},
      {"from_f32 min", mcf::from_f32(1), 0x36A0000000000000},
      {"from_f32 sNaN", mcf::from_f32(0x7F800001), 0x7FF8000020000000},
      {"from_f32 -inf", mcf::from_f32(0xFF800000), kMinusInf},
      {"from_f32 -0", mcf::from_f32(0x80000000), kMinusZero},
      {"from_f32 largest subnormal", mcf::from_f32(0x007FFFFF), B(std::ldexp(0x7FFFFF, -149))},
      {"from_i64 0", mcf::from_i64(0), 0},
      {"from_i64 -2^63", mcf::from_i64(std::numeric_limits<i64>::min()), 0xC3E0000000000000},
      {"from_i64 2^53 + 1", mcf::from_i64((i64{1} << 53) + 1), 0x4340000000000000},
      {"from_i64 2^53 + 3", mcf::from_i64((i64{1} << 53) + 3), 0x4340000000000002},
  };
  // The label is only printed on failure; the results were already computed while the table was
  // being built.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(McMcf, PackRounding) {
  // Ties to even at the significand's lowest bit, a carry into the exponent,
  // overflow decided before rounding, and subnormal results.
  EXPECT_EQ(mcf::pack64(0, -63, 0x8000000000000400, false), B(1.0));
  // The last argument says that something non-zero was cut off below the mantissa. Of 64 bits 53
  // are kept, so the low 11 decide the rounding and 0x400 is exactly half: alone it goes to even,
  // but with the flag it goes up.
  EXPECT_EQ(mcf::pack64(0, -63, 0x8000000000000400, true), B(1.0) + 1);
  // Here the lowest kept bit, 0x800, is set as well, so the tie starts from an odd value and even
  // lies above.
  EXPECT_EQ(mcf::pack64(0, -63, 0x8000000000000C00, false), B(1.0) + 2);
  // All 53 kept bits are ones, so rounding up carries through the whole significand and gives the
  // next power of two.
  EXPECT_EQ(mcf::pack64(mcf::kSign, -63, 0xFFFFFFFFFFFFFC00, false), B(-2.0));
  // The value is just below 2^1024 but closer to it than to the largest finite number, so it
  // becomes infinity.
  EXPECT_EQ(mcf::pack64(0, 960, 0xFFFFFFFFFFFFFFFF, false), kInf);
  EXPECT_EQ(mcf::pack64(0, 1024, 1, false), kInf);
  EXPECT_EQ(mcf::pack64(0, 1023, 1, false), 0x7FE0000000000000u);
  EXPECT_EQ(mcf::pack64(0, -1074, 1, false), 1u);
  // 2^-1075 is half the least subnormal, so it ties to zero; the flag tips it up to 1. Three
  // halves tie between 1 and 2 and go to 2.
  EXPECT_EQ(mcf::pack64(0, -1075, 1, false), 0u);
  EXPECT_EQ(mcf::pack64(0, -1075, 1, true), 1u);
  EXPECT_EQ(mcf::pack64(0, -1075, 3, false), 2u);
  // Far below that halfway point the flag no longer matters.
  EXPECT_EQ(mcf::pack64(0, -2000, 1, true), 0u);
  EXPECT_EQ(mcf::pack32(0, -23, 1 << 23, false), std::bit_cast<u32>(1.0f));
  EXPECT_EQ(mcf::pack32(0, -150, 1, false), 0u);
  EXPECT_EQ(mcf::pack32(0x80000000, -150, 3, false), 0x80000002u);
  EXPECT_EQ(mcf::pack32(0, 128, 1, false), 0x7F800000u);
  // A 128-bit mantissa's bits below its top 64 decide a tie.
  const mcf::u128 tie = (static_cast<mcf::u128>(1) << 116) + (static_cast<mcf::u128>(1) << 63);
  EXPECT_EQ(mcf::pack128(0, -116, tie, false), B(1.0));
  EXPECT_EQ(mcf::pack128(0, -116, tie + 1, false), B(1.0) + 1);
  EXPECT_EQ(mcf::pack128(0, -64, static_cast<mcf::u128>(1) << 64 | 1, false), B(1.0));
}

TEST(McMcf, MatchesTheProcessor) { EXPECT_EQ(mctest::CompareArithmetic(200000, 1), ""); }

TEST(McDmath, EdgeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Inputs that are not finite, or are as large as 1e20, are treated as an angle of 0 and do not
  // yield NaN.
  for (double x : {nan, inf, -inf, 1e20}) {
    EXPECT_EQ(B(dmath::cos(x)), B(1.0)) << x;
    EXPECT_EQ(B(dmath::sin(x)), 0u) << x;
  }
  // These differ from std::atan2 on purpose of the checks: the sign of a zero result or of a zero
  // y is not kept. The standard function would give -0 here and -pi for (-0.0, -1).
  EXPECT_EQ(B(dmath::atan2(-1, inf)), 0u);
  EXPECT_EQ(B(dmath::atan2(0.0, -1)), 0x400921FB54442D18u);
  EXPECT_EQ(B(dmath::atan2(-0.0, -1)), 0x400921FB54442D18u);
  EXPECT_EQ(B(dmath::atan2(0.0, 0.0)), 0u);
  EXPECT_EQ(B(dmath::atan2(-0.0, -0.0)), 0u);
  EXPECT_EQ(B(dmath::atan2(2, 0.0)), 0x3FF921FB54442D18u);
  EXPECT_EQ(B(dmath::atan2(-2, -0.0)), 0xBFF921FB54442D18u);
  EXPECT_EQ(B(dmath::atan2(nan, 1)), 0x7FF8000000000000u);
  EXPECT_EQ(B(dmath::atan2(1, nan)), 0x7FF8000000000000u);
  // The library function would return 3/4 pi for this pair. Only the NaN is required, not a
  // particular pattern.
  EXPECT_TRUE(std::isnan(dmath::atan2(inf, -inf)));
}

// Fixed sequences of binary64 operations: these patterns hold for every
// compiler and machine (a fused multiply-add or a library call would change
// some of them).
TEST(McDmath, ValuesArePinned) {
  const struct {
    const char* what;
    double got;
    u64 want;
  } cases[] = {
      {"cos 1", dmath::cos(1.0), 0x3FE14A280FB5068B},
      {"cos 3", dmath::cos(3.0), 0xBFEFAE04BE85E5D3},
      {"cos -100", dmath::cos(-100.0), 0x3FEB981DBF665FF2},
      {"cos 0.5", dmath::cos(0.5), 0x3FEC1528065B7D50},
      {"sin 1", dmath::sin(1.0), 0x3FEAED548F090CEE},
      {"sin 3", dmath::sin(3.0), 0x3FC210386DB6D559},
      {"sin -100", dmath::sin(-100.0), 0x3FE03425B78C4D9A},
      {"sin 1e-300", dmath::sin(1e-300), B(1e-300)},
      {"atan2 1 1", dmath::atan2(1, 1), 0x3FE921FB54442D18},
      {"atan2 1 2", dmath::atan2(1, 2), 0x3FDDAC670561BB4F},
      {"atan2 -3 -4", dmath::atan2(-3, -4), 0xC003FC176B7A8560},
      {"atan2 5 -0.1", dmath::atan2(5, -0.1), 0x3FF973E40DBAED14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(B(c.got), c.want) << c.what << " = " << c.got;
  }
  // The range spans several full turns, so the reduction of the angle is covered, and the signs of
  // x and y reach all four quadrants. The tolerance is absolute, as sine and cosine pass close to
  // zero.
  for (double x = -20; x < 20; x += 0.37) {
    EXPECT_NEAR(dmath::cos(x), std::cos(x), 1e-15) << x;
    EXPECT_NEAR(dmath::sin(x), std::sin(x), 1e-15) << x;
    for (double y = -3; y < 3; y += 0.9) {
      EXPECT_NEAR(dmath::atan2(y, x), std::atan2(y, x), 1e-15) << y << " " << x;
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
