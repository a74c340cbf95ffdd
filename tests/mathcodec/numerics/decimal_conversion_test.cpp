/*
 * Checks conversion between binary floating point and decimal text in both directions, and the
 * integer arithmetic underneath. Values go in and out as raw bit patterns, so signed zeros, NaNs
 * and subnormals can be told apart. The first tests cover printing, as the shortest text and at a
 * given precision; the next cover parsing, including ties that are only settled hundreds of digits
 * in. The later ones take the scaling step and the big integers alone, then compare large numbers
 * of values with the library.
 */
#include "coders/mathcodec/numerics/decimal_conversion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "tests/mathcodec/numerics_check.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

u64 B(double x) { return std::bit_cast<u64>(x); }
u32 F(float x) { return std::bit_cast<u32>(x); }

std::string Shortest64(u64 v) {
  char out[32];
  // The conversion is an argument of the constructor, so the buffer is already filled when the
  // string copies it; its result marks the end of the text, and no terminator is needed.
  return std::string(out, mcf::to_chars64(out, v));
}

std::string Shortest32(u32 v) {
  char out[32];
  return std::string(out, mcf::to_chars32(out, v));
}

std::string General(u64 v, int precision) {
  char out[32];
  return std::string(out, mcf::to_chars64_general(out, v, precision));
}

TEST(McDecimal, ShortestText) {
  // The shorter of plain and exponent form is printed, and plain wins a tie: 0.001 and 1e-03 both
  // take five characters, but 0.0001 loses to 1e-04. A large integer in plain form shows its exact
  // value instead of the shortest digits padded with zeros, hence 123456789012345683968.
  const struct {
    u64 value;
    const char* text;
  } cases64[] = {
      {B(0.1), "0.1"},
      {B(1e23), "1e+23"},
      {1, "5e-324"},
      {B(100), "100"},
      {B(1e21), "1e+21"},
      {B(0.001), "0.001"},
      {B(0.0001), "1e-04"},
      {B(1.2345678901234568e20), "123456789012345683968"},
      {B(123456.789), "123456.789"},
      {B(1e22), "1e+22"},
      {B(9007199254740993.0), "9007199254740992"},
      {0x7FEFFFFFFFFFFFFF, "1.7976931348623157e+308"},
      {0x0010000000000000, "2.2250738585072014e-308"},
      {0x8000000000000000, "-0"},
      {0, "0"},
      {0xFFF8000000000000, "-nan"},
      {0x7FF0000000000001, "nan"},
      {0xFFF0000000000000, "-inf"},
      {B(-2.5e-5), "-2.5e-05"},
      {B(1e100), "1e+100"},
  };
  for (const auto& c : cases64) EXPECT_EQ(Shortest64(c.value), c.text);
  const struct {
    u32 value;
    const char* text;
  } cases32[] = {
      {F(1.2345679e11f), "123456790528"},
      {F(16777216.0f), "16777216"},
      {1, "1e-45"},
      {F(0.1f), "0.1"},
      {F(3.4028235e38f), "3.4028235e+38"},
      {0x80000000, "-0"},
      {0x7FC00000, "nan"},
  };
  for (const auto& c : cases32) EXPECT_EQ(Shortest32(c.value), c.text);
}

TEST(McDecimal, ShortestDigits) {
  u64 digits = 0;
  i32 exponent = 0;
  // 2^-1 and the lower-closer interval of a power of two.
  mcf::shortest(1, -1, false, digits, exponent);
  EXPECT_EQ(digits, 5u);
  EXPECT_EQ(exponent, -1);
  // The inputs are a significand, a power of two and a flag saying that the neighbour below is
  // closer than the one above, as it is for 1.0. The result carries no trailing zeros: digits 1
  // and exponent 0.
  mcf::shortest(u64{1} << 52, -52, true, digits, exponent);
  EXPECT_EQ(digits, 1u);
  EXPECT_EQ(exponent, 0);
  // The significand is a power of two here as well, but the flag is false: this is the least
  // normal number, and the subnormals below it have the same spacing as the values above.
  mcf::shortest(u64{1} << 52, -1074, false, digits, exponent);
  EXPECT_EQ(digits, 22250738585072014u);
  EXPECT_EQ(exponent, -324);
}

TEST(McDecimal, GeneralText) {
  // The precision counts significant digits; 0 acts as 1 and anything above 17 as 17, which is why
  // 1e17 at 20 still takes the exponent form. The form is chosen after rounding: 999999.5 at 6
  // digits becomes 1000000, whose exponent 6 no longer fits, so it prints as 1e+06.
  const struct {
    double value;
    int precision;
    const char* text;
  } cases[] = {
      {0.1, 17, "0.10000000000000001"}, {0.1, 20, "0.10000000000000001"},
      {1e17, 20, "1e+17"},              {100000, 6, "100000"},
      {1000000, 6, "1e+06"},            {0.0001, 6, "0.0001"},
      {0.00001, 6, "1e-05"},            {2.5, 1, "2"},
      {3.5, 1, "4"},                    {2.5, 0, "2"},
      {123.456, 4, "123.5"},            {-0.0, 6, "-0"},
      {9.9999, 3, "10"},                {999999.5, 6, "1e+06"},
      {5e-324, 3, "4.94e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(General(B(c.value), c.precision), c.text) << c.value << " " << c.precision;
  }
}

// The text, the bits the parse gives (or leaves), its code and how many
// characters it consumes.
struct ParseCase {
  const char* text;
  u64 want;
  int ec;
  int consumed;
};

void CheckParse64(const ParseCase& c) {
  const std::string text = c.text;
  // A marker: a case that wants 0x1234 expects the parse to leave the output alone.
  u64 out = 0x1234;
  const mcf::FcResult r = mcf::from_chars_impl<false>(text.data(), text.data() + text.size(), out);
  EXPECT_EQ(out, c.want) << text;
  EXPECT_EQ(r.ec, c.ec) << text;
  EXPECT_EQ(r.ptr - text.data(), c.consumed) << text;
}

TEST(McDecimal, ParsingEdges) {
  // Code 22 goes with texts that hold no number and consumes nothing; code 34 goes with
  // well-formed numbers outside the range, which are consumed whole. An incomplete tail is left
  // unread: "1e" stops after the 1, "-infinit" after "-inf", and "-NaN(abc" after "-NaN" because
  // the parenthesis never closes. A zero significand is in range whatever its exponent.
  const ParseCase cases[] = {
      {"1e", B(1.0), 0, 1},
      {"1e+", B(1.0), 0, 1},
      {"1E-2x", B(0.01), 0, 4},
      {"+1", 0x1234, 22, 0},
      {"-", 0x1234, 22, 0},
      {".", 0x1234, 22, 0},
      {"-.e1", 0x1234, 22, 0},
      {"e5", 0x1234, 22, 0},
      {"", 0x1234, 22, 0},
      {".5", B(0.5), 0, 2},
      {"5.", B(5.0), 0, 2},
      {"1e400", 0x1234, 34, 5},
      {"1e-400", 0x1234, 34, 6},
      {"-1e309", 0x1234, 34, 6},
      {"0e999999999", 0, 0, 11},
      {"-0", 0x8000000000000000, 0, 2},
      {"-0.000e-5", 0x8000000000000000, 0, 9},
      {"InFiNiTy", 0x7FF0000000000000, 0, 8},
      {"-infinit", 0xFFF0000000000000, 0, 4},
      {"nan(a_1)", 0x7FF8000000000000, 0, 8},
      {"-NaN(abc", 0xFFF8000000000000, 0, 4},
      {"nan()", 0x7FF8000000000000, 0, 5},
      {"4.9406564584124654e-324", 1, 0, 23},
      {"2.4703282292062327e-324", 0x1234, 34, 23},  // just below half the least subnormal
      {"2.4703282292062328e-324", 1, 0, 23},
      {"1.7976931348623158e308", 0x7FEFFFFFFFFFFFFF, 0, 22},
      {"1.7976931348623159e308", 0x1234, 34, 22},
      {"9007199254740993", 0x4340000000000000, 0, 16},  // a tie: to even
      {"9007199254740995", 0x4340000000000002, 0, 16},
      {"1e0000000000000000000000000000001", B(10.0), 0, 33},
      {"0.000000000000000000000000000001e30", B(1.0), 0, 35},
  };
  for (const ParseCase& c : cases) CheckParse64(c);
}

// The decimal digits of 5^n.
std::string Pow5Digits(int n) {
  std::string digits = "1";  // least significant first
  for (int i = 0; i < n; ++i) {
    // The carry never exceeds 4, since 9 * 5 + 4 = 49, so each round adds at most one digit. From
    // "5", 25 leaves digit 5 and carry 2, stored as "52" and reversed on return.
    int carry = 0;
    for (char& d : digits) {
      const int v = (d - '0') * 5 + carry;
      d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    for (; carry != 0; carry /= 10) digits += static_cast<char>('0' + carry % 10);
  }
  return std::string(digits.rbegin(), digits.rend());
}

TEST(McDecimal, ParsingRoundsOnTheEighthHundredAndFirstDigit) {
  // 2^53 + 1 is halfway between two binary64 values: exactly half rounds to
  // even (down); any non-zero digit, however far down, rounds up.
  const std::string tie = "9007199254740993." + std::string(900, '0');
  CheckParse64({tie.c_str(), 0x4340000000000000, 0, static_cast<int>(tie.size())});
  const std::string above = "9007199254740993." + std::string(850, '0') + "1";
  CheckParse64({above.c_str(), 0x4340000000000001, 0, static_cast<int>(above.size())});
  // 2^-1075 = 5^1075 x 10^-1075 exactly, halfway between 0 and the least
  // subnormal: it rounds to 0 (out of range), and rounds up once a digit 1
  // follows beyond the 800th significant digit.
  const std::string five = Pow5Digits(1075);
  const std::string half = five + "e-1075";
  CheckParse64({half.c_str(), 0x1234, 34, static_cast<int>(half.size())});
  // 5^1075 has 752 digits, so 68 zeros follow and the final 1 is the 821st digit. The exponent
  // drops by 69 to make up for the digits added, which leaves the value just above the halfway
  // point.
  const int pad = 820 - static_cast<int>(five.size());
  const std::string over = five + std::string(pad, '0') + "1e-" + std::to_string(1075 + pad + 1);
  CheckParse64({over.c_str(), 1, 0, static_cast<int>(over.size())});
}

TEST(McDecimal, ParsingBinary32) {
  const struct {
    const char* text;
    u64 want;
    int ec;
  } cases[] = {
      {"0.1", F(0.1f), 0},
      {"-inf", 0xFF800000, 0},
      {"NAN", 0x7FC00000, 0},
      {"-nan", 0xFFC00000, 0},
      {"1e-45", 1, 0},
      {"7e-46", 0x1234, 34},
      {"3.4028236e38", 0x1234, 34},
      {"16777217", F(16777216.0f), 0},
      {"-0", 0x80000000, 0},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    // The output is 64 bits wide for binary32 too, with the pattern in the low half.
    u64 out = 0x1234;
    EXPECT_EQ(mcf::from_chars_impl<true>(text.data(), text.data() + text.size(), out).ec, c.ec)
        << text;
    EXPECT_EQ(out, c.want) << text;
  }
}

TEST(McDecimal, ScaleFloorClasses) {
  // The value is m * 2^b / 10^c; q is its floor and cls describes the remainder: 0 none, 1 below
  // half, 2 exactly half, 3 above half. For 15, 0, 1 that is 1.5, so q is 1 and cls is 2. For 5,
  // 100, 28 it is about 633.8, so q is 633 and cls is 3.
  const struct {
    u64 m;
    i32 b, c;
    u64 q;
    i32 cls;
  } cases[] = {
      {15, 0, 1, 1, 2},             // 1.5
      {16, 0, 1, 1, 3},             // 1.6
      {14, 0, 1, 1, 1},             // 1.4
      {3, 0, -2, 300, 0},           // exact up-scaling
      {3, -2, 0, 0, 3},             // 0.75
      {1, -1, 0, 0, 2},             // 0.5
      {7, 40, 30, 0, 1},  // through the big integers from here on
      {5, 100, 28, 633, 3},
      {1, -50, -30, 888178419700125, 1},
      {3, -200, -70, 18669045833, 3},
      {1, 0, -19, 10000000000000000000u, 0},
  };
  for (const auto& c : cases) {
    // Starts outside the four classes, so a call that forgets to set it fails.
    i32 cls = -1;
    EXPECT_EQ(mcf::scale_floor(c.m, c.b, c.c, &cls), c.q) << c.m << " " << c.b << " " << c.c;
    EXPECT_EQ(cls, c.cls) << c.m << " " << c.b << " " << c.c;
  }
}

TEST(McDecimal, BigIntegers) {
  mcf::Big a;
  a.set(1);
  a.mul_pow5(100);
  a.shl(77);
  mcf::Big b = a;
  b.shr(77);
  mcf::Big five100;
  five100.set(1);
  five100.mul_pow5(100);
  EXPECT_EQ(b.compare(five100), 0);
  EXPECT_EQ(a.bits64(77 + 200), b.bits64(200));
  // 5^100 is odd, so after the shift by 77 the lowest set bit is bit 77 itself: nothing lies below
  // 77, but something lies below 78.
  EXPECT_FALSE(a.any_below(77));
  EXPECT_TRUE(a.any_below(78));
  // A negative position reads past the low end, where the missing bits count as zeros.
  EXPECT_EQ(five100.bits64(-3), five100.bits64(0) << 3);
  // (5^100 x 12345 + 678) / 5^100 = 12345 remainder 678.
  mcf::Big n = five100;
  n.mul_small(12345);
  n.add_small(678);
  // The quotient is returned and the remainder replaces the dividend, so n has to be read after
  // this call.
  EXPECT_EQ(mcf::divmod_small(n, five100), 12345u);
  EXPECT_EQ(n.bits64(0), 678u);
  // A dividend smaller than the divisor gives quotient 0 and stays as it was.
  mcf::Big small;
  small.set(7);
  EXPECT_EQ(mcf::divmod_small(small, five100), 0u);
  EXPECT_EQ(small.bits64(0), 7u);
  // Cut at 192 limbs.
  mcf::Big huge;
  huge.set(1);
  // 192 limbs of 32 bits make 6144 bits, so the single set bit now sits in the highest place. One
  // more shift pushes it out, and the number silently becomes zero instead of raising an error.
  huge.shl(6143);
  EXPECT_EQ(huge.bitlen(), 6144);
  huge.shl(1);
  EXPECT_TRUE(huge.is_zero());
}

TEST(McDecimal, MatchesTheLibrary) {
  EXPECT_EQ(mctest::CompareShortest(100000, 2), "");
  EXPECT_EQ(mctest::CompareGeneral(100000, 3), "");
  EXPECT_EQ(mctest::CompareParsing(100000, 4), "");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
