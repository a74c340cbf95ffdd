/*
 * Tests how strings are found in binary records and how a column of strings is split into typed
 * columns. first_lenstr looks for a length-prefixed string at one common position in a set of
 * views. For the split, fit_string_column derives a template of literals and slots from the texts,
 * tpl_cls converts it, and string_columns uses the result to fill an SCols with values, tokens,
 * exceptions and a count of bad rows. The views only point into strings owned by the test, so
 * those must outlive them.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "coders/mathcodec/discovery/string_columns.h"
#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/numerics/thread_state.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// A view holding a length-prefixed string at `at` (or, `good` false, a
// zero length byte there), padded to 12 bytes.
std::string View(u64 at, bool good) {
  std::string v(at, '\xF0');
  // The literals are split because a hex escape would otherwise take in the letters after it, a to
  // d being hex digits. The explicit 5 keeps the bytes after the leading zero, where a plain C
  // string would end.
  v += good ? std::string("\x04" "abcd") : std::string("\x00" "abcd", 5);
  v.resize(12, '\xF0');
  return v;
}

TEST(McStrCols, FirstLenstrTable) {
  struct Case {
    const char* name;
    std::vector<std::string> views;
    u64 offset;
    int want;
  };
  const auto share = [](u64 good, u64 all) {
    std::vector<std::string> v;
    for (u64 k = 0; k < all; ++k) v.push_back(View(3, k < good));
    return v;
  };
  const Case cases[] = {
      {"95 of 100 at 3", share(95, 100), 0, 3},
      {"94 of 100", share(94, 100), 0, -1},
      {"string reaching the view's end", {std::string("\x03" "abc")}, 0, 0},
      {"length past the end", {std::string("\x04" "abc")}, 0, -1},
      {"zero length byte", {std::string("\x00" "abc", 4)}, 0, -1},
      {"0x7F inside", {std::string("\x03" "a\x7F" "c")}, 0, -1},
      {"0x1F inside", {std::string("\x03" "a\x1F" "c")}, 0, -1},
      {"after a start offset", {View(5, true)}, 2, 3},
      {"offset past the view", {View(0, true)}, 1000012, -1},
      {"no views", {}, 0, 0},
  };
  for (const Case& c : cases) {
    mcvec<std::string_view> views;
    for (const std::string& v : c.views) views.push_back(v);
    // Each view is searched from the same offset, and the result counts from there: a string at 5
    // searched from 2 gives 3.
    EXPECT_EQ(m2::first_lenstr(views, mcvec<u64>(views.size(), c.offset)), c.want) << c.name;
  }
}

std::string Describe(const mcvec<tv::Part>& parts) {
  std::string out;
  for (const tv::Part& p : parts) out += p.lit ? "[" + p.text + "]" : "<" + std::to_string(p.slot.fmt.type) + ">";
  return out;
}

TEST(McStrCols, FitAndColumnsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string tpl;  // literals in brackets, slots as <format kind>
    u64 bad_rows;
  };
  // 96 rows share one shape and 4 do not. The template follows the majority, and the 4 others are
  // counted as bad rows instead of turning the column into one string slot.
  std::vector<std::string> mostly;
  for (int k = 0; k < 96; ++k) mostly.push_back("speed=" + std::to_string(k * 37 % 1000));
  for (int k = 0; k < 4; ++k) mostly.push_back("no reading at " + std::to_string(k) + "h, sensor off");
  std::vector<std::string> five;
  const char* shapes[] = {"abc", "12", "a b", "x-y", "1.5 kg"};
  for (int k = 0; k < 100; ++k) five.push_back(shapes[k % 5]);
  const Case cases[] = {
      {"word=number with 4 % free text", mostly, "[speed=]<0>", 4},
      {"all identical", std::vector<std::string>(50, "same text"), "[same text]", 0},
      {"five shapes", five, "<2>", 0},
      {"words differ", {"alpha", "beta", "gamma"}, "<2>", 0},
  };
  for (const Case& c : cases) {
    mcvec<std::string_view> texts;
    for (const std::string& t : c.texts) texts.push_back(t);
    const mcvec<tv::Part> parts = m2::fit_string_column(texts);
    EXPECT_EQ(Describe(parts), c.tpl) << c.name;
    m2::SCols cols;
    m2::string_columns(m2::tpl_cls(parts), texts, cols);
    EXPECT_EQ(cols.bad_rows, c.bad_rows) << c.name;
  }
  // The numeric slot's column holds the numbers; string slots the texts.
  mcvec<std::string_view> texts;
  for (const std::string& t : mostly) texts.push_back(t);
  m2::SCols cols;
  m2::string_columns(m2::tpl_cls(m2::fit_string_column(texts)), texts, cols);
  ASSERT_EQ(cols.values.size(), 1u);
  // Row 5 is "speed=185", from 5 * 37. Row 97 is one of the free texts, and a row that does not
  // fit the template leaves 0 in the column.
  EXPECT_EQ(cols.values[0][5], 185);
  EXPECT_EQ(cols.values[0][97], 0);
  EXPECT_TRUE(cols.tokens[0][5].empty());
  ResetState();
}

TEST(McStrCols, TokensAndExceptions) {
  // A word goes on over digits; a number followed by letters is two tokens.
  mcvec<std::string_view> words = {"x9", "x7", "x5"};
  EXPECT_EQ(Describe(m2::fit_string_column(words)), "<2>");
  mcvec<std::string_view> mixed = {"9x", "7x", "5x"};
  EXPECT_EQ(Describe(m2::fit_string_column(mixed)), "<0>[x]");

  // An exception cell repeats the previous value: 0 on the first row.
  mcvec<tv::Part> parts;
  m2::tpl_lit(parts, "v=");
  tv::Fmt f;
  f.type = 0;
  f.exceptions = 1;
  m2::tpl_slot(parts, f);
  const mcvec<std::string_view> texts = {"v=007", "v=12", "v=08", "v=7", "w=1", "v=01"};
  m2::SCols cols;
  m2::string_columns(m2::tpl_cls(parts), texts, cols);
  // The texts with leading zeros, in rows 0, 2 and 5, become exceptions, as the number alone would
  // not give them back. Row 2 repeats the 12 before it. Row 4, "w=1", misses the literal, so it is
  // a bad row with value 0 and no exception, and row 5 then repeats that 0.
  EXPECT_EQ(cols.values[0], (mcvec<i64>{0, 12, 12, 7, 0, 0}));
  EXPECT_EQ(cols.exc_rows[0], (mcvec<i32>{0, 2, 5}) );
  EXPECT_EQ(cols.exc_texts[0][1], "08");
  EXPECT_EQ(cols.bad_rows, 1u);
  ResetState();
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
