/*
 * Checks how decimal texts are turned into integers plus a printing mode, and how the same text is
 * rebuilt from them. The first tests cover the parts: scaling a text, counting its decimals,
 * printing digits and stepping a binary64 by ulps. The cell tests then join them: fp_parse yields
 * value, mode and fine, and fp_render must give the text back from those three. A text that a
 * format can't reproduce exactly has to be refused, so the tables mix accepted and refused texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "coders/mathcodec/regions/float_cells.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using m2::dtx::FPRep;

i64 DecToF(const char* text, int n, bool* ok) {
  // A sentinel: the failing rows expect 4242 back, so a refused text must leave the output
  // untouched.
  i64 out = 4242;
  *ok = tv::fp_dec_to_F(text, std::strlen(text), n, out);
  return out;
}

TEST(McFp, ExactDecimals) {
  // n is the number of decimals to scale by, and nothing is rounded: 1.25 gives 125 for n = 2, but
  // for n = 1 it would be 12.5 and is refused. The cases put the limit at 18 digits in the result,
  // so 18 nines with n = 1 fail.
  const struct {
    const char* text;
    int n;
    bool ok;
    i64 out;
  } cases[] = {
      {"1.25", 2, true, 125},       {"1.25", 1, false, 4242},  {"-0.5e1", 0, true, -5},
      {"1e4", 0, true, 10000},      {"1234567890123456789", 0, false, 4242},
      {"123456789012345678", 0, true, 123456789012345678},
      {"0.0000000000000000001", 19, true, 1},
      {"+7", 0, true, 7},           {"-", 0, false, 4242},     {"", 0, false, 4242},
      {".5", 1, true, 5},           {".e5", 0, false, 4242},   {"5.e1", 0, true, 50},
      {"1e12345", 0, false, 4242},  {"1e-1234", 0, false, 4242}, {"1.2.3", 1, false, 4242},
      {"1x", 0, false, 4242},       {"12e", 0, false, 4242},   {"99999999999999999", 1, true, 999999999999999990},
      {"999999999999999999", 1, false, 4242},
  };
  for (const auto& c : cases) {
    bool ok;
    const i64 out = DecToF(c.text, c.n, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  // The fewest decimals that hold the value: 1.250 needs 2 and 1.5e-3 needs 4. A zero keeps the
  // decimals it was written with, and 19 is too many.
  const struct {
    const char* text;
    bool ok;
    int dec;
  } mins[] = {{"1.250", true, 2}, {"1200", true, 0}, {"1.5e-3", true, 4}, {"0.000", true, 3},
              {"12e2", true, 0},  {"-", false, 0},   {"", false, 0},      {"1e-18", true, 18},
              {"1e-19", false, 0}, {"abc", false, 0}};
  for (const auto& c : mins) {
    int dec = 0;
    EXPECT_EQ(tv::fp_min_dec(c.text, std::strlen(c.text), dec), c.ok) << c.text;
    EXPECT_EQ(dec, c.dec) << c.text;
  }
  // Trimming removes the point as well when nothing is left behind it: 2000 with count 3 is 2.000
  // and prints as 2.
  const struct {
    i64 v;
    int count;
    bool trim;
    const char* text;
  } digits[] = {{-5, 2, false, "-0.05"}, {1500, 3, true, "1.5"}, {2000, 3, true, "2"},
                {0, 0, false, "0"},      {7, 18, false, "0.000000000000000007"}};
  for (const auto& c : digits) {
    char buf[64];
    EXPECT_EQ(std::string(buf, static_cast<size_t>(tv::fp_digits(c.v, c.count, c.trim, buf))), c.text);
  }
}

// Steps follow numeric order, not the order of the patterns: one step up from -1.0 lowers the
// pattern. Both zeros step up to pattern 1, a step that lands on zero keeps the sign it came from,
// and a NaN stays as it is.
TEST(McFp, UlpSteps) {
  const struct {
    u64 bits;
    int steps;
    u64 out;
  } cases[] = {{0x3FF0000000000000, 1, 0x3FF0000000000001},
               {0x3FF0000000000000, -1, 0x3FEFFFFFFFFFFFFF},
               {0xBFF0000000000000, 1, 0xBFEFFFFFFFFFFFFF},
               {0xBFF0000000000000, -2, 0xBFF0000000000002},
               {0, 1, 1},
               {mcf::kSign, 1, 1},
               {0, -1, 0x8000000000000001},
               {1, -1, 0},
               {0x8000000000000001, 1, mcf::kSign},
               {0x7FF8000000000123, 3, 0x7FF8000000000123}};
  for (const auto& c : cases) EXPECT_EQ(tv::fp_ulp_step(c.bits, c.steps), c.out) << c.bits;
}

// Each row is kind, precision, extra digits and ulp offset. Rows are appended at mode_count, so a
// row's position is the mode index that fp_parse reports.
tv::Fmt Modes(int decimals, std::initializer_list<std::array<int, 4>> modes) {
  tv::Fmt f;
  f.type = 5;
  f.ext = 1;
  f.decimals = decimals;
  for (const auto& m : modes) {
    f.mode_kind[f.mode_count] = static_cast<u8>(m[0]);
    f.mode_prec[f.mode_count] = static_cast<u8>(m[1]);
    f.mode_extra[f.mode_count] = static_cast<u8>(m[2]);
    f.mode_ulp[f.mode_count] = static_cast<signed char>(m[3]);
    ++f.mode_count;
  }
  return f;
}

// With two extra digits the number is value * 100 + fine, value being the nearest: 3.1465 splits
// into 315 and -35, as 31500 - 35 = 31465. The plain mode would print 3.10 as 3.1, so in the
// format with three modes that text falls to the fixed mode at index 1. The largest value accepted
// is 2^56 - 1.
TEST(McFp, Cells) {
  const tv::Fmt plain2 = Modes(2, {{0, 0, 0, 0}});
  const tv::Fmt fixed2 = Modes(2, {{5, 0, 0, 0}});
  const tv::Fmt fine2 = Modes(2, {{0, 0, 2, 0}});
  const tv::Fmt shortest32 = Modes(1, {{2, 0, 0, 0}});
  const tv::Fmt general1 = Modes(1, {{1, 1, 0, 0}});
  const tv::Fmt both = Modes(2, {{0, 0, 0, 0}, {5, 0, 0, 0}, {3, 0, 0, 1}});
  const struct {
    const tv::Fmt* f;
    const char* text;
    bool ok;
    i64 value = 0;
    int mode = 0;
    i64 fine = 0;
  } cases[] = {
      {&plain2, "3.10", false},
      {&plain2, "3.1", true, 310, 0, 0},
      {&fixed2, "3.10", true, 310, 0, 0},
      {&fine2, "3.1415", true, 314, 0, 15},
      {&fine2, "3.1465", true, 315, 0, -35},
      {&fine2, "-3.1465", true, -315, 0, 35},
      {&fine2, "3.14159", false},
      {&shortest32, "0.1", false},
      {&general1, "0.1", true, 1, 0, 0},
      {&plain2, "720575940379279.36", false},
      {&plain2, "720575940379279.35", true, 72057594037927935, 0, 0},
      {&both, "3.10", true, 310, 1, 0},
      {&both, "", false},
      {&both, "0.30000000000000004", true, 30, 2, 0},
  };
  for (const auto& c : cases) {
    // Preset to 99 to show that a refusal leaves value and mode alone.
    i64 value = 99, fine = 99;
    int mode = 99;
    const bool ok = tv::fp_parse(*c.f, c.text, std::strlen(c.text), value, mode, fine, -1);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!ok) {
      EXPECT_EQ(value, 99);
      EXPECT_EQ(mode, 99);
      continue;
    }
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(mode, c.mode) << c.text;
    EXPECT_EQ(fine, c.fine) << c.text;
    char buf[128];
    EXPECT_EQ(std::string(buf, tv::fp_render(*c.f, value, mode, fine, buf)), c.text);
  }
}

// Whatever fp_parse returns prints back exactly, for random texts of every
// kind of writer.
TEST(McFp, ParsedCellsPrintBack) {
  const tv::Fmt f = Modes(2, {{0, 0, 0, 0}, {5, 0, 1, 0}, {2, 0, 0, 0}, {1, 6, 0, 0},
                              {3, 0, 3, -1}, {4, 15, 0, 2}, {0, 0, 4, 0}});
  std::mt19937_64 rng(121);
  int taken = 0;
  for (int i = 0; i < 4000; ++i) {
    char text[64];
    int n;
    const u64 bits = rng();
    // The 32-bit mask clears the sign and two exponent bits, which rules out infinities and NaNs;
    // the 64-bit one fixes the exponent, so values lie in [2, 4).
    switch (i % 3) {
      case 0: n = tv::fp_digits(static_cast<i64>(rng() % 100000000) - 50000000, static_cast<int>(rng() % 6), i % 2, text); break;
      case 1: n = static_cast<int>(mcf::to_chars32(text, static_cast<u32>(bits) & 0x4FFFFFFF) - text); break;
      default: n = static_cast<int>(mcf::to_chars64(text, (bits & 0x000FFFFFFFFFFFFF) | 0x4000000000000000) - text); break;
    }
    i64 value, fine;
    int mode;
    // A refusal is fine here. The last argument runs from 0 to 8, past the mode indices 0 to 6 of
    // f, and must not break the round trip.
    if (!tv::fp_parse(f, text, static_cast<u64>(n), value, mode, fine, static_cast<int>(rng() % 9))) continue;
    ++taken;
    char buf[128];
    ASSERT_EQ(std::string(buf, tv::fp_render(f, value, mode, fine, buf)), std::string(text, static_cast<size_t>(n)));
    ASSERT_LE(value, tv::kFpValueMax);
  }
  // Keeps the loop from passing just because nearly every text was refused.
  EXPECT_GT(taken, 1000);
}

TEST(McFp, SampleKinds) {
  const struct {
    const char* text;
    bool ok;
    FPRep rep;
  } cases[] = {
      {"2.50", true, {5, 0, 0, 2, 0}},
      {"2.5", true, {0, 0, 0, 1, 0}},
      {"abc", false, {}},
      {"", false, {}},
      // The widened binary32 of 0.1 (1 decimal) beats the plain reading
      // (17 decimals).
      {"0.10000000149011612", true, {2, 0, 0, 1, 0}},
      // 0.1 + 0.2: the shortest text of the binary64 one ulp above 0.3.
      {"0.30000000000000004", true, {3, 0, 1, 1, 0}},
      {"1.100000023841858", true, {2, 0, 0, 1, 0}},
      // The binary32 of 1.1 at 9 significant digits.
      {"1.10000002", true, {1, 9, 0, 1, 1 << 9}},
      {"1.10000002e0", false, {}},
  };
  for (const auto& c : cases) {
    // Filled with 3s, so the failing rows prove that a failure resets the result.
    FPRep rep{3, 3, 3, 3, 3};
    EXPECT_EQ(m2::dtx::fp_rep(c.text, rep), c.ok) << c.text;
    EXPECT_EQ(rep, c.rep) << c.text;
  }
}

TEST(McFp, FromI64) {
  // 2^53 + 1 is halfway between two binary64 values and goes to the even one, 2^53; 2^53 + 3 below
  // goes up to 2^53 + 4 by the same rule.
  EXPECT_EQ(mcf::from_i64(9007199254740993), 0x4340000000000000u);
  EXPECT_EQ(mcf::from_i64(-1), 0xBFF0000000000000u);
  EXPECT_EQ(mcf::from_i64(INT64_MIN), 0xC3E0000000000000u);
  EXPECT_EQ(mcf::from_i64(9007199254740995), 0x4340000000000002u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
