/*
 * Checks that a line is parsed against a template of literals and typed slots, and that two ways
 * of printing a value agree. Small builders make the parts, and Parse puts them into a class, runs
 * parse_row and returns the verdict with the cells, tokens and raw texts it filled. The last test
 * draws random formats and values and compares table_render with render_value byte for byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "coders/mathcodec/lines/rows.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

tv::Part Lit(const std::string& text) {
  tv::Part p;
  p.text = text;
  return p;
}

tv::Part SlotOf(const tv::Fmt& f) {
  tv::Part p;
  // A part is a literal unless told otherwise, so without this the slot would be matched as text.
  p.lit = false;
  p.slot.fmt = f;
  return p;
}

tv::Fmt Type(int type, int width = 0, int align = 0) {
  tv::Fmt f;
  f.type = type;
  f.width = width;
  f.align = align;
  return f;
}

// Works on its own copy, so a format shared by several cases keeps its strict form.
tv::Fmt WithExceptions(tv::Fmt f) {
  f.exceptions = 1;
  return f;
}

// parse_row does not size its output vectors and throws when they are too short, so four entries
// are the most slots a test line may have.
struct Row {
  bool ok = false;
  mcvec<tv::Cell> cells = mcvec<tv::Cell>(4);
  mcvec<std::string> tokens = mcvec<std::string>(4);
  mcvec<std::string> raws = mcvec<std::string>(4);
};

Row Parse(std::initializer_list<tv::Part> parts, const std::string& line) {
  tv::Cls cls;
  cls.named = true;
  cls.parts = parts;
  Row r;
  r.ok = tv::parse_row(cls, line.data(), line.size(), r.cells, r.tokens, r.raws);
  return r;
}

TEST(McRow, Lines) {
  tv::Fmt pad3 = Type(0, 3);
  pad3.zero_pad = 1;
  const tv::Fmt int0 = Type(0);
  tv::Fmt us_date = Type(6);
  us_date.style = 1;
  const struct {
    // The list's parts live as long as cases because it is initialised in place; a copy of a case
    // would still point at the same parts.
    std::initializer_list<tv::Part> parts;
    const char* line;
    bool ok;
    i64 value = 0;         // of slot 0
    int exc = -1;          // of slot 0
    const char* raw = "";  // of slot 0
  } cases[] = {
      {{Lit("id="), SlotOf(int0), Lit(";")}, "id=42;", true, 42, -1, ""},
      {{Lit("id="), SlotOf(int0), Lit(";")}, "id=42", false},
      {{Lit("id="), SlotOf(int0), Lit(";")}, "id=42;x", false},
      {{Lit("id="), SlotOf(int0), Lit(";")}, "id=+42;", false},
      {{Lit("id="), SlotOf(WithExceptions(int0)), Lit(";")}, "id=+42;", true, 0, 1, "+42"},
      {{Lit("id="), SlotOf(int0), Lit(";")}, "id=007;", false},
      {{Lit("id="), SlotOf(pad3), Lit(";")}, "id=007;", true, 7, -1, ""},
      {{Lit("id="), SlotOf(int0), Lit(";")}, "id=-0;", false},
      {{Lit("id="), SlotOf(int0), Lit(";")}, "id=0;", true, 0, -1, ""},
      {{Lit("id="), SlotOf(int0), Lit(";")}, "id=-17;", true, -17, -1, ""},
      {{Lit("d="), SlotOf(WithExceptions(us_date)), Lit(";")}, "d=N/A;", false},
      {{Lit("d="), SlotOf(WithExceptions(us_date)), Lit(";")}, "d=;", true, 0, 1, ""},
      {{Lit("d="), SlotOf(us_date), Lit(";")}, "d=02/29/2024;", true, 738945, -1, ""},
      {{Lit("t="), SlotOf(Type(1))}, "t=3.", false},
      {{}, "", true, 0, -1, ""},
      {{}, "x", false},
  };
  // A slot takes a text only in the form its format prints, so a plain integer refuses "+42",
  // "007" and "-0". With exceptions on, "+42" is kept as raw text, with exc 1 and value 0, yet
  // "N/A" still fails. Dates are day numbers counted from 1 for 0001-01-01, which makes 02/29/2024
  // day 738945. The empty template fills no cell, so its row shows the defaults.
  for (const auto& c : cases) {
    const Row r = Parse(c.parts, c.line);
    EXPECT_EQ(r.ok, c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r.cells[0].value, c.value) << c.line;
    EXPECT_EQ(r.cells[0].exc, c.exc) << c.line;
    EXPECT_EQ(r.raws[0], c.raw) << c.line;
  }
}

TEST(McRow, Tokens) {
  Row r = Parse({SlotOf(Type(2)), Lit(","), SlotOf(Type(2)), Lit(","), SlotOf(Type(2))}, "a,,b");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.tokens[0], "a");
  EXPECT_EQ(r.tokens[1], "");
  EXPECT_EQ(r.tokens[2], "b");
  // With width 6, align 0 drops the leading blanks and align 1 the trailing ones, while align 2
  // keeps the field as it stands.
  r = Parse({SlotOf(Type(2, 6, 0))}, "    ab");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.tokens[0], "ab");
  r = Parse({SlotOf(Type(2, 6, 2))}, "    ab");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.tokens[0], "    ab");
  r = Parse({SlotOf(Type(2, 6, 1))}, "ab    ");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.tokens[0], "ab");
  EXPECT_TRUE(Parse({SlotOf(Type(2, 6, 1))}, "    ab").ok);
  // A fixed-width token whose text is not its width never pads back.
  EXPECT_FALSE(Parse({SlotOf(WithExceptions(Type(2, 6, 0)))}, "12").ok);
  EXPECT_FALSE(Parse({SlotOf(Type(2)), Lit(";")}, "abc").ok);
  // Longer than the printer's texts: never a value.
  const std::string digits(200, '1');
  EXPECT_FALSE(Parse({SlotOf(Type(5))}, digits).ok);
  // The same digits are accepted once exceptions are allowed, but as raw text.
  r = Parse({SlotOf(WithExceptions(Type(5)))}, digits);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.cells[0].exc, 1);
  // Output vectors too short for the slots.
  tv::Cls cls;
  cls.parts = {SlotOf(Type(0))};
  mcvec<tv::Cell> cells;
  mcvec<std::string> tokens(1), raws(1);
  // One slot against no cells must throw before a cell is written.
  EXPECT_THROW(tv::parse_row(cls, "1", 1, cells, tokens, raws), std::runtime_error);
}

TEST(McRow, TableRenderMatchesTheFormats) {
  // The fixed seed repeats the same formats and values in every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(122);
  for (int i = 0; i < 200000; ++i) {
    tv::Fmt f;
    f.type = static_cast<i32>(rng() % 8);
    f.width = rng() % 2 ? 0 : static_cast<i32>(rng() % 65);
    f.align = static_cast<i32>(rng() % 4);
    f.zero_pad = static_cast<i32>(rng() % 2);
    f.plus = static_cast<i32>(rng() % 2);
    f.lead_zero = static_cast<i32>(rng() % 2);
    f.decimals = static_cast<i32>(rng() % 2 ? rng() % 7 : rng() % 19);
    // The remainder by decimals + 1 keeps min_decimals from exceeding decimals and never divides
    // by zero.
    f.min_decimals = static_cast<i32>(rng() % (f.decimals + 1));
    f.float_bits = rng() % 2 ? 32 : 64;
    f.style = static_cast<i32>(rng() % 5);
    i64 v = static_cast<i64>(rng());
    // Raw 64-bit draws are nearly all about 19 digits long; the random shift brings in short
    // values and keeps the sign.
    if (rng() % 2) v >>= rng() % 64;
    const bool neg = rng() % 4 == 0;
    char a[256], b[256];
    // The length argument is evaluated before the string copies the buffer, so the text is already
    // there.
    const std::string want(a, tv::render_value(f, v, neg, a));
    ASSERT_EQ(std::string(b, m2::table_render(f, v, neg, b)), want) << f.type << " " << v;
  }
  tv::Fmt f = Type(5);
  f.decimals = 3;
  f.min_decimals = 1;
  const struct {
    i64 v;
    // The value is scaled by 1000 and zeros are trimmed down to one decimal: 1000 is 1.000 and
    // prints as "1.0", while 5 needs all three.
    const char* text;
  } pins[] = {{0, "0.0"}, {5, "0.005"}, {-5, "-0.005"}, {1000, "1.0"}, {1234567, "1234.567"}};
  for (const auto& p : pins) {
    char buf[256];
    EXPECT_EQ(std::string(buf, m2::table_render(f, p.v, false, buf)), p.text);
    EXPECT_EQ(std::string(buf, tv::render_value(f, p.v, false, buf)), p.text);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
