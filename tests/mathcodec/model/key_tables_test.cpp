/*
 * These tests cover how source text becomes keyed tables and how those are queried. Texts are
 * added to the thread's list of source files, table_of splits a file into typed columns, and
 * ext_eval_b, roll_groups and roll_agg then look up or aggregate cells by date key. Files are
 * named by their position in the list, so the list is emptied around each test. Cell parsing is
 * checked first, on its own, because the column types depend on it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "coders/mathcodec/model/expressions.h"
#include "coders/mathcodec/model/key_tables.h"
#include "coders/mathcodec/numerics/soft_float.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/numerics/value_formats.h"
#include "tests/mathcodec/stream_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

u64 F(double d) { return std::bit_cast<u64>(d); }

using mctest::Message;

// Each test fills the thread's source files itself and leaves none behind.
class McKeys : public ::testing::Test {
 protected:
  // Clearing the list also restarts the numbering, so the first file a test adds is number 0.
  void SetUp() override { ResetState(); }
  void TearDown() override { ResetState(); }

  // Adds a source file and returns its number.
  static int Add(const std::string& text) {
    mcvec<tv::SrcFile>& files = tv::src_files();
    files.push_back({"t" + std::to_string(files.size()), mcvec<u8>(text.begin(), text.end())});
    // The number is the position in the list, which is what table_of expects.
    return static_cast<int>(files.size() - 1);
  }

  static std::string Lines(int count, const std::string& line) {
    std::string out;
    for (int i = 0; i < count; ++i) out += line + "\n";
    return out;
  }
};

// Returns a day number; times 86400 it is on the same scale as the keys, which count seconds.
i64 Day(i64 y, int m, int d) {
  i64 n = 0;
  EXPECT_TRUE(tv::valid_date(y, m, d, n));
  return n;
}

TEST_F(McKeys, DateTimeKeys) {
  struct Case {
    const char* text;
    int result;
    i64 key;
  };
  const i64 leap = Day(2024, 2, 29) * 86400;
  // 1 means a key was read, -1 a date shape with no such day, and 0 no date at all; the key stays
  // 0 in the last two. 12:30 adds 12 * 3600 + 30 * 60 = 45000 seconds. A closing Z is accepted and
  // changes nothing, and months need two digits.
  const Case cases[] = {
      {"2024-02-29", 1, leap},
      {"2023-02-29", -1, 0},
      {"02/29/2024", 1, leap},
      {"2024-02-29T12:30", 1, leap + 12 * 3600 + 30 * 60},
      {"2024-02-29 12:30:15Z", 1, leap + 12 * 3600 + 30 * 60 + 15},
      {"2024-02-29 12:30:15", 1, leap + 12 * 3600 + 30 * 60 + 15},
      {"2024-2-29", 0, 0},
      {"2024-02-29X12:30", 0, 0},
      {"2024-02-29 12:30:15Y", 0, 0},
      {"0000-01-01", -1, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    i64 key = 0;
    EXPECT_EQ(tv::key1(c.text, std::char_traits<char>::length(c.text), key), c.result) << c.text;
    EXPECT_EQ(key, c.key) << c.text;
  }
}

TEST_F(McKeys, NumbersAndMissingMarkers) {
  // A number is an optional minus, digits, and optionally a point with digits after it: no plus
  // sign, exponent or bare point.
  for (const char* yes : {"-12.50", "7", "0.0"}) EXPECT_TRUE(tv::isnum(yes)) << yes;
  for (const char* no : {"", "-", "1.", ".5", "1e5", "+1", "1.2.3", "- 1"}) EXPECT_FALSE(tv::isnum(no)) << no;
  // The markers match whole and by case, so "nan" and "NULL" are ordinary text.
  for (const char* yes : {"", ".", "NA", "NaN", "null"}) EXPECT_TRUE(tv::miss(yes)) << yes;
  for (const char* no : {"N/A", "nan", "NULL", " NA"}) EXPECT_FALSE(tv::miss(no)) << no;
}

TEST_F(McKeys, MissingSourceFile) {
  EXPECT_EQ(Message([] { tv::table_of(0); }), "source file 0 missing (source files are not supported)");
  Add(Lines(8, "1,2"));
  // With one file present, 0 is the only valid number; one past the end and negative numbers give
  // the same message.
  EXPECT_EQ(Message([] { tv::table_of(1); }), "source file 1 missing (source files are not supported)");
  EXPECT_EQ(Message([] { tv::table_of(-1); }), "source file -1 missing (source files are not supported)");
  EXPECT_EQ(Message([] { tv::table_of(0); }), "");
}

TEST_F(McKeys, TableShapes) {
  struct Case {
    std::string text;
    u64 columns;
    u64 rows;
  };
  // The same odd line in two settings: as one of 10 lines it voids the whole table, as one of 60
  // it is dropped and the other 59 rows stay.
  std::string fifth_wide = Lines(4, "1,2") + "1,2,3\n" + Lines(5, "1,2");
  std::string late_wide = Lines(54, "1,2") + "1,2,3\n" + Lines(5, "1,2");
  // Seven lines are too few and eight are enough; blank lines at the end and carriage returns do
  // not count, and a single column is no table. One heading line is skipped, but a second one is
  // taken as data.
  const Case cases[] = {
      {Lines(7, "1,2"), 0, 0},
      {Lines(8, "1,2") + "\n\n", 2, 8},
      {Lines(8, "1,2\r"), 2, 8},
      {fifth_wide, 0, 0},
      {late_wide, 2, 59},
      {Lines(8, "1"), 0, 0},
      {"a,b\n" + Lines(8, "1,2"), 2, 8},
      {"a,b\nc,d\n" + Lines(8, "1,2"), 2, 0},
  };
  for (const Case& c : cases) {
    const tv::STable& t = tv::table_of(Add(c.text));
    EXPECT_EQ(t.cols.size(), c.columns) << c.text;
    if (!t.cols.empty()) {
      // Numeric cells land in ints and date cells in keys, so the sum is the row count for either
      // type. An unusable column has neither, hence 0 rows where "c,d" spoils column 0.
      EXPECT_EQ(t.cols[0].ints.size() + t.cols[0].keys.size(), c.rows) << c.text;
    }
  }
  // Commas and semicolons on every line: the comma wins the vote.
  const tv::STable& both = tv::table_of(Add(Lines(8, "1;2,3;4")));
  // Splitting at semicolons would give three columns. Two columns, the first holding "1;2", which
  // is no number, show that the comma was used.
  ASSERT_EQ(both.cols.size(), 2u);
  EXPECT_EQ(both.cols[0].type, 0);
  // Semicolons on every line beat commas on two.
  const tv::STable& semi = tv::table_of(Add(Lines(6, "1;2") + Lines(2, "1;2,5")));
  // Type 2 shows that column 0 holds plain numbers, so the lines were split at the semicolon.
  ASSERT_EQ(semi.cols.size(), 2u);
  EXPECT_EQ(semi.cols[0].type, 2);
}

TEST_F(McKeys, ColumnTypes) {
  const std::string text =
      "when,a,b,c\n"
      "2024-01-01,1.5,NA,2023-02-29\n"
      "2024-01-02,2.25,1,2023-02-29\n"
      "2024-01-03,NA,NA,2023-02-29\n"
      "2024-01-04,-3,NA,2023-02-29\n"
      "2024-01-05,4,2,2023-02-29\n"
      "2024-01-06,.,3,2023-02-29\n"
      "2024-01-07,5,4,2023-02-29\n"
      "2024-01-08,6,5,2023-02-29\n";
  const tv::STable& t = tv::table_of(Add(text));
  ASSERT_EQ(t.cols.size(), 4u);
  EXPECT_EQ(t.keycol, 0);
  // Type 1 is a date column, 2 a numeric one and 0 an unusable one. The date column also becomes
  // the table's key column.
  EXPECT_EQ(t.cols[0].type, 1);
  EXPECT_EQ(t.cols[0].keys[1] - t.cols[0].keys[0], 86400);
  EXPECT_EQ(t.cols[1].type, 2);
  // The scale is the largest number of decimals in the column, and ints hold the cells times
  // 10^scale: 1.5 becomes 150 because of 2.25.
  EXPECT_EQ(t.cols[1].scale, 2);
  EXPECT_EQ(t.cols[1].ints, (mcvec<i64>{150, 225, 0, -300, 400, 0, 500, 600}));
  // A missing cell is 0 in ints, so only present tells it from a real zero; in reals it is NaN.
  EXPECT_EQ(t.cols[1].present, (mcvec<u8>{1, 1, 0, 1, 1, 0, 1, 1}));
  EXPECT_EQ(t.cols[1].reals[0], F(1.5));
  EXPECT_EQ(t.cols[1].reals[2], mcf::kNaN);
  EXPECT_EQ(t.cols[2].type, 2);  // 3 of 8 missing
  // The cells look like dates, but 2023 had no 29 February.
  EXPECT_EQ(t.cols[3].type, 0);
  // 3 missing of 5 leaves a column unusable, 2 of 5 not.
  const tv::STable& sparse = tv::table_of(Add(Lines(3, "1,NA,NA") + Lines(2, "2,3,NA") + Lines(3, "4,5,6")));
  ASSERT_EQ(sparse.cols.size(), 3u);
  // Column 1 lacks 3 of its 8 cells here and stays numeric; in the next table it lacks 5 of 8 and
  // is unusable.
  EXPECT_EQ(sparse.cols[1].type, 2);
  const tv::STable& half = tv::table_of(Add(Lines(5, "1,NA") + Lines(3, "2,3")));
  EXPECT_EQ(half.cols[1].type, 0);
  // An invalid date ends the date trials; more than 9 decimals is unusable.
  const tv::STable& bad = tv::table_of(Add(Lines(7, "2024-01-01,0.1234567891") + "2023-02-29,1\n"));
  EXPECT_EQ(bad.cols[0].type, 0);
  EXPECT_EQ(bad.cols[1].type, 0);
  // No column is left with dates, so there is no key column.
  EXPECT_EQ(bad.keycol, -1);
}

TEST_F(McKeys, LookupsAndGroups) {
  // The rows are out of order and 3 January appears twice, which exercises the sort and its
  // stability.
  const int k = Add(
      "2024-01-01,10\n2024-01-03,30\n2024-01-02,20\n2024-01-03,31\n"
      "2024-01-05,NA\n2024-01-06,60\n2024-01-08,80\n2024-01-09,90\n");
  const i64 d1 = Day(2024, 1, 1) * 86400;
  // c names the source file and d the column whose cells are returned.
  tv::TLeaf leaf{.kind = 3, .c = k, .d = 1};
  // Below the first key: NaN; an equal key takes its row; of equal keys the
  // last in stable order; a missing cell is skipped.
  const mcvec<i64> keys = {d1 - 1, d1, d1 + 2 * 86400, d1 + 4 * 86400, d1 + 100 * 86400};
  EXPECT_EQ(tv::ext_eval_b(leaf, keys), (mcvec<u64>{mcf::kNaN, F(10), F(31), F(31), F(90)}));
  leaf.flag = 2;
  // Flag 2 gives the change from the preceding row in key order: 31 - 30 = 1 and 90 - 80 = 10. The
  // first row has none before it, so it is NaN.
  EXPECT_EQ(tv::ext_eval_b(leaf, keys), (mcvec<u64>{mcf::kNaN, mcf::kNaN, F(1), F(1), F(10)}));
  leaf.flag = 0;
  leaf.e = 2;
  // e multiplies the key before the lookup: d1 / 2 * 2 finds the row at d1.
  EXPECT_EQ(tv::ext_eval_b(leaf, {d1 / 2}), (mcvec<u64>{F(10)}));
  leaf.d = 2;
  EXPECT_EQ(Message([&] { tv::ext_eval_b(leaf, keys); }), "index out of range");

  // Buckets are two days wide and counted from d1. starts and ends are half-open ranges into
  // order, not into the file's rows.
  const tv::Groups g = tv::roll_groups(k, 2 * 86400, d1);
  EXPECT_EQ(g.order, (mcvec<i64>{0, 2, 1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(g.starts, (mcvec<i64>{0, 2, 4, 6, 7}));
  EXPECT_EQ(g.ends, (mcvec<i64>{2, 4, 6, 7, 8}));
  // A bucket's key is its beginning, not its first row: 8 January falls in the bucket that begins
  // on 7 January.
  EXPECT_EQ(g.bucket_keys, (mcvec<i64>{d1, d1 + 2 * 86400, d1 + 4 * 86400, d1 + 6 * 86400, d1 + 8 * 86400}));
  // The last argument scales the result by a power of ten, so 10 becomes 100. The third bucket
  // begins with the missing cell, which reads as 0.
  EXPECT_EQ(tv::roll_agg(k, g, 1, 0, 1), (mcvec<i64>{100, 300, 0, 800, 900}));
  EXPECT_EQ(tv::roll_agg(k, g, 1, 1, 0), (mcvec<i64>{20, 31, 60, 80, 90}));
  EXPECT_EQ(tv::roll_agg(k, g, 1, 2, 0), (mcvec<i64>{20, 31, 60, 80, 90}));
  EXPECT_EQ(tv::roll_agg(k, g, 1, 3, 0), (mcvec<i64>{10, 30, 0, 80, 90}));
  // Op 4 sums: 30 + 31 = 61, and the missing cell adds 0 to 60.
  EXPECT_EQ(tv::roll_agg(k, g, 1, 4, 0), (mcvec<i64>{30, 61, 60, 80, 90}));
  // Op 9 counts rows, missing cells included: two rows times 10^2 is 200.
  EXPECT_EQ(tv::roll_agg(k, g, 1, 9, 2), (mcvec<i64>{200, 200, 200, 100, 100}));
  // The width divides the keys, so zero is refused with the divisor message.
  EXPECT_EQ(Message([&] { tv::roll_groups(k, 0, 0); }), "bad stage divisor");
  EXPECT_EQ(Message([&] { tv::roll_agg(k, g, 5, 0, 0); }), "index out of range");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
