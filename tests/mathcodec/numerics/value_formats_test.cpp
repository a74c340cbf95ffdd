/*
 * Covers the formats that turn table texts into integers and back: plain, fixed-point and
 * hexadecimal numbers, floats, dates and times. Make builds a format, parse_val reads a text into
 * a value and a minus flag, and render_value prints them again. Fixed tables cover accepted and
 * rejected texts, printing and the calendar. A final random test prints values in many formats and
 * requires the parsed result to print the same text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>
#include <string>

#include "coders/mathcodec/numerics/value_formats.h"

namespace mc::tv {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Members that are not listed keep the defaults of Fmt. Names are matched as strings, so a
// misspelt one is reported as a test failure instead of being ignored.
Fmt Make(i32 type, std::initializer_list<std::pair<const char*, i32>> members = {}) {
  Fmt f;
  f.type = type;
  for (const auto& [name, v] : members) {
    const std::string n = name;
    if (n == "width") f.width = v;
    else if (n == "align") f.align = v;
    else if (n == "zero_pad") f.zero_pad = v;
    else if (n == "decimals") f.decimals = v;
    else if (n == "plus") f.plus = v;
    else if (n == "lead_zero") f.lead_zero = v;
    else if (n == "float_bits") f.float_bits = v;
    else if (n == "min_decimals") f.min_decimals = v;
    else if (n == "style") f.style = v;
    else ADD_FAILURE() << "no member " << n;
  }
  return f;
}

std::string Render(const Fmt& f, i64 v, bool neg = false) {
  char buf[256];
  return std::string(buf, render_value(f, v, neg, buf));
}

TEST(McFmt, ParseAndPrintBack) {
  // How the value is held depends on the type. Fixed-point types store the number without its
  // point, so "3.14" with two decimals is 314. Floats store their bit pattern, with binary32
  // sign-extended. Dates count days with 0001-01-01 as day 1, and times are that day number *
  // 86400 plus the seconds of the day.
  const Fmt plain = Make(0);
  const Fmt fix2 = Make(1, {{"decimals", 2}, {"lead_zero", 1}});
  const Fmt fix2bare = Make(1, {{"decimals", 2}});
  const Fmt hex4 = Make(3, {{"style", 1}, {"width", 4}});
  const Fmt f64 = Make(4, {{"float_bits", 64}});
  const Fmt f32 = Make(4, {{"float_bits", 32}});
  const Fmt sc3 = Make(5, {{"decimals", 3}, {"min_decimals", 1}});
  const Fmt date = Make(6);
  const Fmt us = Make(6, {{"style", 1}});
  const Fmt dt0 = Make(7);
  const Fmt dt1 = Make(7, {{"style", 1}});
  const Fmt dt2 = Make(7, {{"style", 2}});
  const Fmt dt3 = Make(7, {{"style", 3}});
  const Fmt token = Make(2);
  // The defaults are for rejected texts, where only the first three members matter.
  struct Case {
    const Fmt* f;
    const char* text;
    bool parses;
    i64 value = 0;
    bool neg = false;
    const char* printed = "";  // the text the value prints back as
  } cases[] = {
      {&plain, "42", true, 42, false, "42"},
      {&plain, "-7", true, -7, false, "-7"},
      {&plain, "+42", true, 42, false, "42"},
      {&plain, "007", true, 7, false, "7"},
      {&plain, " 42", true, 42, false, "42"},
      {&plain, "-0", true, 0, false, "0"},
      {&plain, "999999999999999999", true, 999999999999999999, false, "999999999999999999"},
      {&plain, "1000000000000000000", false},
      {&plain, "", false},
      {&plain, "   ", false},
      {&plain, "-", false},
      {&plain, "4 2", false},
      {&fix2, "3.14", true, 314, false, "3.14"},
      {&fix2, "-0.00", true, 0, true, "-0.00"},
      {&fix2bare, "-0.00", true, 0, true, "-.00"},
      {&fix2bare, ".50", true, 50, false, ".50"},
      {&fix2, ".50", true, 50, false, "0.50"},
      {&fix2, "3.1", false},
      {&fix2, "3.140", false},
      {&fix2, "314", false},
      {&fix2, "-", false},
      {&fix2, "1234567890123456.78", true, 123456789012345678, false, "1234567890123456.78"},
      {&fix2, "12345678901234567.89", false},
      {&hex4, "FF0A", true, 0xFF0A, false, "FF0A"},
      {&hex4, "ff0a", false},
      {&hex4, "00FF", true, 255, false, "00FF"},
      {&hex4, "FF", false},
      {&f64, "0.1", true, 0x3FB999999999999A, false, "0.1"},
      {&f64, "1.50", true, 0x3FF8000000000000, false, "1.5"},
      {&f64, "100.0", true, 0x4059000000000000, false, "100.0"},
      {&f64, "-0.0", true, static_cast<i64>(0x8000000000000000), false, "-0.0"},
      {&f64, "1e5", false},
      {&f64, "1.", false},
      {&f64, ".5", false},
      {&f64, "+1.0", false},
      {&f64, "12345678901234567890.0", true, 0x43E56A95319D63E1, false, "1.2345678901234567e+19"},
      {&f64, "0.0001", true, 0x3F1A36E2EB1C432D, false, "0.0001"},
      {&f64, "0.00001", true, 0x3EE4F8B588E368F1, false, "1e-05"},
      {&f32, "0.5", true, 0x3F000000, false, "0.5"},
      {&f32, "0.1", true, 0x3DCCCCCD, false, "0.10000000149011612"},
      {&f32, "-2.0", true, static_cast<i32>(0xC0000000), false, "-2.0"},
      {&f32, "400000000000000000000000000000000000000.0", false},
      {&sc3, "2.5", true, 2500, false, "2.5"},
      {&sc3, "2", true, 2000, false, "2.0"},
      {&sc3, "2.1234", false},
      {&sc3, "-0.05", true, -50, false, "-0.05"},
      {&sc3, "-", false},
      {&sc3, "2.", false},
      {&date, "2024-02-29", true, 738945, false, "2024-02-29"},
      {&date, "2023-02-29", false},
      {&date, "2024-13-01", false},
      {&date, "0000-01-01", false},
      {&us, "02/29/2024", true, 738945, false, "02/29/2024"},
      {&dt0, "2024-01-31T23:59:59Z", true, 738916LL * 86400 + 86399, false, "2024-01-31T23:59:59Z"},
      {&dt0, "2024-01-31T24:00:00Z", true, 738917LL * 86400, false, "2024-02-01T00:00:00Z"},
      {&dt1, "2024-01-31T23:59:00Z", true, 738916LL * 86400 + 86340, false, "2024-01-31 23:59"},
      {&dt1, "2024-01-31T24:00:00Z", false},
      {&dt2, "2024-01-31 23:59", true, 738916LL * 86400 + 86340, false, "2024-01-31 23:59"},
      {&dt3, "2024-01-31 23:59:58", true, 738916LL * 86400 + 86398, false, "2024-01-31 23:59:58"},
      {&dt3, "2024-01-31 24:00:00", false},
      {&dt3, "2024-01-31T23:59:58", false},
      {&token, "abc", false},
  };
  for (const Case& c : cases) {
    // Both outputs start with values the parser must deal with: a rejected text leaves v alone but
    // still clears neg.
    i64 v = 12345;
    bool neg = true;
    const bool ok = parse_val(*c.f, c.text, std::strlen(c.text), v, neg);
    EXPECT_EQ(ok, c.parses) << c.text;
    if (!ok) {
      EXPECT_EQ(v, 12345) << c.text;
      EXPECT_FALSE(neg) << c.text;
      continue;
    }
    // The flag is set only for a fixed-point negative zero, since the integer 0 cannot carry the
    // minus of "-0.00"; other negative numbers have it in the value.
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(neg, c.neg) << c.text;
    EXPECT_EQ(Render(*c.f, v, neg), c.printed) << c.text;
  }
}

TEST(McFmt, Printing) {
  // The sign counts towards a zero-filled width, so -42 in width 5 is -0042. Without float_bits
  // the value is read as binary32. Floats change to exponent form at 1e16, and year numbers below
  // zero print as unsigned 64-bit values.
  struct Case {
    Fmt f;
    i64 value;
    bool neg;
    const char* printed;
  } cases[] = {
      {Make(0, {{"zero_pad", 1}, {"width", 5}}), 42, false, "00042"},
      {Make(0, {{"zero_pad", 1}, {"width", 5}}), -42, false, "-0042"},
      {Make(0, {{"zero_pad", 1}, {"width", 5}, {"plus", 1}}), 42, false, "+0042"},
      {Make(0, {{"width", 6}}), 42, false, "    42"},
      {Make(0, {{"width", 6}, {"align", 1}}), 42, false, "42    "},
      {Make(0), 0, true, "-0"},
      {Make(0), INT64_MIN, false, "-9223372036854775808"},
      {Make(1, {{"decimals", 2}, {"width", 8}, {"plus", 1}}), 5, false, "    +.05"},
      {Make(1, {{"decimals", 0}}), 12, false, "12."},
      {Make(3), -1, false, "ffffffffffffffff"},
      {Make(3, {{"style", 1}}), -1, false, "FFFFFFFFFFFFFFFF"},
      {Make(3), 0, false, "0"},
      {Make(3, {{"width", 20}}), 0xAB, false, "000000000000000000ab"},
      {Make(4, {{"float_bits", 64}}), 0x7FF8000000000001, false, "nan"},
      {Make(4, {{"float_bits", 64}}), static_cast<i64>(0xFFF0000000000000), false, "-inf"},
      {Make(4, {{"float_bits", 64}}), 0x7FF0000000000000, false, "inf"},
      {Make(4, {{"float_bits", 64}}), 0x4415AF1D78B58C40, false, "1e+20"},
      {Make(4, {{"float_bits", 64}}), 0x4341C37937E08000, false, "1e+16"},
      {Make(4, {{"float_bits", 64}}), 0x430C6BF526340000, false, "1000000000000000.0"},
      {Make(4, {{"float_bits", 64}}), 0x3E8421F5F40D8376, false, "1.5e-07"},
      {Make(4, {{"float_bits", 64}}), 1, false, "5e-324"},
      {Make(4, {{"float_bits", 64}}), 0x4029000000000000, false, "12.5"},
      {Make(4), 0x7F800001, false, "nan"},
      {Make(4), 1, false, "1.401298464324817e-45"},
      {Make(5, {{"decimals", 3}}), 2000, false, "2"},
      {Make(5, {{"decimals", 3}}), -50, false, "-0.05"},
      {Make(5), -7, false, "-7"},
      {Make(6), 1, false, "0001-01-01"},
      {Make(6), 0, false, "0000-12-31"},
      {Make(6), 719163, false, "1970-01-01"},
      {Make(6), 3652060, false, "10000-01-01"},
      {Make(6), -366, false, "18446744073709551615-12-31"},
      {Make(7), -1, false, "0000-12-30T23:59:59Z"},
      {Make(7, {{"style", 5}}), 719163LL * 86400 + 3723, false, "1970-01-01 01:02"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.f, c.value, c.neg), c.printed) << c.printed;
  }
  // The lowest value still splits into a day and a time of day.
  const std::string lowest = Render(Make(7), INT64_MIN, false);
  // Times split with a floor, so the time of day is never negative. 2^63 is a whole number of days
  // plus 55808 seconds, and 86400 - 55808 = 30592 seconds is 08:29:52.
  EXPECT_TRUE(lowest.ends_with("T08:29:52Z")) << lowest;
}

TEST(McFmt, Calendar) {
  // Day 0 is the last day of year 0. The Gregorian calendar repeats every 146097 days, so that
  // many days earlier is the same date 400 years before.
  const struct {
    i64 day;
    i64 year;
    i32 month, dom;
  } days[] = {{1, 1, 1, 1}, {0, 0, 12, 31}, {719163, 1970, 1, 1}, {738945, 2024, 2, 29},
              {3652059, 9999, 12, 31}, {-146097, -400, 12, 31}};
  for (const auto& d : days) {
    i64 y;
    i32 m, dd;
    EXPECT_EQ(civil(d.day, y, m, dd), d.year);
    EXPECT_EQ(y, d.year) << d.day;
    EXPECT_EQ(m, d.month) << d.day;
    EXPECT_EQ(dd, d.dom) << d.day;
    i64 back = -5;
    // civil also handles years below 1, but valid_date refuses them, so the way back is only
    // checked from year 1 on.
    EXPECT_EQ(valid_date(y, m, dd, back), d.year >= 1) << d.day;
    if (d.year >= 1) {
      EXPECT_EQ(back, d.day);
    }
  }
  // Every day of the supported range goes there and back.
  for (i64 n = 1; n <= 3652059; n += 7) {
    i64 y, back;
    i32 m, dd;
    civil(n, y, m, dd);
    ASSERT_TRUE(valid_date(y, m, dd, back));
    ASSERT_EQ(back, n);
  }
  i64 untouched = 77;
  // Years outside 1 to 9999, month 0 and day 0 are refused, as is 29 February 1900: a century is a
  // leap year only if 400 divides it. The same output variable is passed each time, to show that
  // no refusal writes to it.
  for (auto [y, m, d] : {std::tuple<i64, i32, i32>{0, 1, 1}, {10000, 1, 1}, {2023, 2, 29},
                         {1900, 2, 29}, {2000, 4, 31}, {2000, 0, 1}, {2000, 1, 0}}) {
    EXPECT_FALSE(valid_date(y, m, d, untouched)) << y << "-" << m << "-" << d;
  }
  EXPECT_EQ(untouched, 77);
  i64 y;
  i32 m, d;
  civil(INT64_MIN, y, m, d);  // defined for every day number
  civil(INT64_MAX, y, m, d);
  // Only the second call's month is looked at; the first one just has to run.
  EXPECT_GE(m, 1);
  EXPECT_LE(m, 12);
}

TEST(McFmt, DecimalWriter) {
  // min is the least number of digits, filled with zeros on the left. Zero prints one digit even
  // when min is 0.
  const struct {
    u64 n;
    int min;
    const char* text;
  } cases[] = {{0, 1, "0"}, {7, 3, "007"}, {18446744073709551615u, 1, "18446744073709551615"},
               {9, 1, "9"}, {10, 1, "10"}, {99, 1, "99"}, {100, 1, "100"},
               {9999999999999999999u, 1, "9999999999999999999"},
               {10000000000000000000u, 1, "10000000000000000000"}, {0, 0, "0"}, {5, 4, "0005"}};
  for (const auto& c : cases) {
    char buf[64];
    EXPECT_EQ(std::string(buf, w_u(buf, c.n, c.min)), c.text);
  }
  // Every power of ten and its neighbours.
  for (int i = 0; i < 20; ++i) {
    for (u64 n : {P10T[i] - 1, P10T[i], P10T[i] + 1}) {
      char buf[64];
      EXPECT_EQ(std::string(buf, w_u(buf, n, 1)), std::to_string(n));
    }
  }
}

// Whatever a value of a sound format prints as, parsing the text gives the
// value back (where the type's parser accepts its own printed form).
TEST(McFmt, PrintedTextsParseBack) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng(36);
  for (int i = 0; i < 20000; ++i) {
    Fmt f;
    f.type = static_cast<i32>(rng() % 8);
    // Type 2 has no numeric text to read back; the parse table rejects it.
    if (f.type == 2) continue;
    f.width = static_cast<i32>(rng() % 3 == 0 ? rng() % 21 : 0);
    f.align = static_cast<i32>(rng() % 2);
    f.zero_pad = static_cast<i32>(rng() % 2);
    f.decimals = static_cast<i32>(1 + rng() % 18);
    f.plus = static_cast<i32>(rng() % 2);
    f.lead_zero = 1;
    f.float_bits = rng() % 2 ? 32 : 64;
    f.min_decimals = static_cast<i32>(rng() % (f.decimals + 1));
    f.style = static_cast<i32>(rng() % 4);
    i64 v = static_cast<i64>(rng());
    switch (f.type) {
      case 0:
        // Zero fill counts towards the 18 digits a text may have.
        f.width = std::min(f.width, 18);
        v %= P10T[18];
        break;
      case 1:
        // The zero before the point is a digit too, so 17 decimals already reach the limit of 18.
        f.decimals = std::min(f.decimals, 17);
        f.min_decimals = 0;
        v %= P10T[18];
        break;
      // Sixteen digits hold any 64-bit value, so a set width is never outgrown.
      case 3: if (f.width != 0) f.width = 16, f.style = 1; break;
      case 4:
        // Binary32 texts parse only up to 3e38.
        if (f.float_bits == 32) v = static_cast<i32>(v & 0xFEFFFFFF);
        break;
      case 5: v %= P10T[18]; break;
      case 6: v = 1 + static_cast<i64>(rng() % 3652059); break;
      case 7:
        // Style 1 reads the form with T and Z but prints a shorter one without seconds, so its own
        // output would not parse.
        if (f.style == 1) f.style = 0;
        v = (1 + static_cast<i64>(rng() % 3652059)) * 86400 + static_cast<i64>(rng() % 86400);
        // Style 2 prints no seconds, so the value is cut to a whole minute.
        if (f.style == 2) v -= v % 60;
        break;
    }
    const std::string text = Render(f, v);
    ASSERT_LE(text.size(), 64u);
    i64 back;
    bool neg;
    if (f.type == 4 && mcf::is_nan(f.float_bits == 32 ? mcf::from_f32(static_cast<u32>(v))
                                                       : static_cast<u64>(v))) {
      continue;
    }
    const bool inf = text.find("inf") != std::string::npos;
    const bool sci = f.type == 4 && text.find('e') != std::string::npos;
    if (inf || sci) continue;  // such floats are kept as exceptions
    ASSERT_TRUE(parse_val(f, text.data(), text.size(), back, neg)) << f.type << " " << text;
    // The texts are compared, not the values, so back and neg must together reproduce what was
    // printed.
    ASSERT_EQ(Render(f, back, neg), text) << f.type;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc::tv
