#include "coders/mathcodec/table_discovery/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "coders/mathcodec/discovery/driver.h"
#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/table_discovery/table_detection.h"
#include "tests/support/delimited_sample.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace m2 = mc::m2;
namespace dtx = mc::m2::dtx;
using kavtest::DelimitedShape;
using kavtest::DelimitedTable;
using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::u8;

// Table discovery of a whole segment on a clean thread; the program stays
// empty when it declines.
bool Discover(const std::string& s, m2::Prog& prog) {
  mc::ResetState();
  const bool found = dtx::discover_table_impl(U(s), s.size(), prog, false);
  EXPECT_EQ(found, !prog.empty());
  mc::ResetState();
  return found;
}

// `rows` rows "i,v" under a header, v from `value`; row `quoted_row`
// (when below rows) has its value quoted.
std::string TwoColumns(u64 rows, const std::function<std::string(u64)>& value, u64 quoted_row = ~u64{0}) {
  std::string s = "key,value\n";
  for (u64 i = 0; i < rows; ++i) {
    const std::string v = value(i);
    s += std::to_string(100000 + i) + "," + (i == quoted_row ? "\"" + v + "\"" : v) + "\n";
  }
  return s;
}

// The body of a table with a header, parsed as discovery first parses its
// sample: one text slot per column.
m2::TParsed GenericParse(const std::string& table, u64 cols) {
  m2::TF tf;
  tf.cols = cols;
  mcvec<mc::tv::Part> text;
  m2::tpl_slot(text, dtx::col_text());
  dtx::table_frame(tf, mcvec<mcvec<mc::tv::Part>>(cols, text));
  const u64 head = table.find('\n') + 1;
  m2::TParsed parsed;
  EXPECT_TRUE(m2::table_parse(tf, U(table) + head, table.size() - head, parsed, 0));
  return parsed;
}

TEST(McTableDisc, RowChecks) {
  const auto value = [](u64 i) { return "some longer text value number " + std::to_string(i * 7); };
  // `rows` rows, the first `wide` of them with a third field (raw lines).
  const auto rows_of = [&](u64 rows, u64 wide) {
    std::string s = TwoColumns(rows, value);
    size_t at = s.find('\n');  // the header's end
    for (u64 i = 0; i < wide; ++i) {
      at = s.find('\n', at + 1);
      s.insert(at, ",x");
      at += 2;
    }
    return s;
  };
  struct Case {
    u64 rows;
    u64 wide;
    bool ok;
  } cases[] = {{63, 0, false}, {64, 0, true}, {100, 5, true}, {100, 6, false}};
  for (const Case& c : cases) {
    const m2::TParsed parsed = GenericParse(rows_of(c.rows, c.wide), 2);
    ASSERT_EQ(parsed.row_kinds.size(), c.rows);
    EXPECT_EQ(dtx::table_sample_ok(parsed, 2, false), c.ok) << c.rows << " rows, " << c.wide << " raw";
  }
  // The same through discovery: a table that is not plain (one quoted cell)
  // and long enough to be detected, with 63 and with 64 rows.
  m2::Prog prog;
  EXPECT_FALSE(Discover(TwoColumns(63, value, 5), prog));
  EXPECT_TRUE(Discover(TwoColumns(64, value, 5), prog));
}

TEST(McTableDisc, LongDecimals) {
  const std::string kLong = "0.123456789012";  // 12 significant digits
  // n texts, the first `count` of them `candidate`, the others "1.5".
  struct Case {
    u64 n;
    u64 count;
    std::string candidate;
    bool long_decimal;
  } cases[] = {
      {16, 8, kLong, true},
      {15, 8, kLong, false},  // too few texts
      {16, 7, kLong, false},  // under half
      {16, 8, "-0.000123456789012", true},
      {16, 8, "12345678901.2345", true},
      {16, 8, "0.12345678901", false},    // 11 significant digits
      {16, 8, "123456789012", false},     // no point
      {16, 8, "1.2345678901e12", false},  // not only digits
      {16, 8, "--1.23456789012", false},
      {16, 8, "1-.23456789012", false},
  };
  for (const Case& c : cases) {
    mcvec<std::string> texts(c.n, "1.5");
    std::fill(texts.begin(), texts.begin() + static_cast<i64>(c.count), c.candidate);
    EXPECT_EQ(dtx::long_decimal_column(texts), c.long_decimal) << c.n << " " << c.count << " " << c.candidate;
  }
  // Above 1023 texts about 512 are looked at, at an even step: every
  // second text long, the step 2 lands on the long ones only.
  mcvec<std::string> many;
  for (u64 i = 0; i < 1024; ++i) many.push_back(i % 2 == 0 ? kLong : "xx");
  EXPECT_TRUE(dtx::long_decimal_column(many));
  for (u64 i = 0; i < 1024; ++i) many[i] = i % 2 == 0 ? "xx" : kLong;
  EXPECT_FALSE(dtx::long_decimal_column(many));

  // In a sample: a plain table with such a column may not be a table; one
  // that is not plain, or has a quoted cell, may.
  const auto value = [&](u64 i) { return i % 2 == 0 ? kLong : "1.5"; };
  const m2::TParsed plain = GenericParse(TwoColumns(300, value), 2);
  EXPECT_FALSE(dtx::table_sample_ok(plain, 2, true));
  EXPECT_TRUE(dtx::table_sample_ok(plain, 2, false));
  EXPECT_TRUE(dtx::table_sample_ok(GenericParse(TwoColumns(300, value, 7), 2), 2, true));
  EXPECT_TRUE(dtx::table_sample_ok(GenericParse(TwoColumns(300, [](u64) { return "1.5"; }), 2), 2, true));
  // Through discovery the table with the quoted cell is taken.
  m2::Prog prog;
  EXPECT_TRUE(Discover(TwoColumns(300, value, 7), prog));
}

TEST(McTableDisc, TrialVerdict) {
  struct Case {
    u64 table;
    u64 text;
    bool taken;
  } cases[] = {
      {9900, 10000, true},  // exactly 0.99 of the text
      {9901, 10000, false},
      {5000, 10000, true},
      {20000, 0, true},  // text discovery found nothing
      {0, 10000, true},  // the verdict leaves a failed table side to its caller
  };
  for (const Case& c : cases) EXPECT_EQ(dtx::table_beats_text(c.table, c.text), c.taken) << c.table;
}

TEST(McTableDisc, Plainness) {
  DelimitedShape shape;
  shape.quoted = false;
  shape.odd_rows = false;
  shape.final_eol = true;
  EXPECT_TRUE(dtx::plain_table(GenericParse(DelimitedTable(shape), 7), 7));
  shape.quoted = true;
  EXPECT_FALSE(dtx::plain_table(GenericParse(DelimitedTable(shape), 7), 7));
  // A tenth of the cells empty is too many; just under is not.
  const auto empties = [&](u64 every) {
    std::string s = "a,b\n";
    for (u64 i = 0; i < 100; ++i) s += i % every == 0 ? "1,\n" : "1,2\n";
    return dtx::plain_table(GenericParse(s, 2), 2);
  };
  EXPECT_FALSE(empties(5));  // 20 of 200 cells
  EXPECT_TRUE(empties(6));   // 17 of 200
  // At most 32 columns.
  const auto columns = [](u64 cols) {
    std::string s = "h\n";
    for (u64 i = 0; i < 70; ++i) {
      for (u64 c = 0; c < cols; ++c) s += (c == 0 ? "" : ",") + std::to_string(i + c);
      s += "\n";
    }
    return dtx::plain_table(GenericParse(s, cols), cols);
  };
  EXPECT_TRUE(columns(32));
  EXPECT_FALSE(columns(33));
}

TEST(McTableDisc, NeverATable) {
  DelimitedShape shape;
  shape.final_eol = true;
  const std::string table = DelimitedTable(shape);
  m2::Prog prog;
  // No LF in the first MiB.
  EXPECT_FALSE(Discover(std::string(0x100000, 'h') + "\n" + table, prog));
  // Under 2048 bytes after the first line.
  std::string head = table.substr(0, table.find('\n') + 1);
  std::string body = table.substr(head.size(), 2047);
  body = body.substr(0, body.rfind('\n') + 1);
  EXPECT_FALSE(Discover(head + body, prog));
  // The switch of the tests and benchmarks.
  dtx::set_table_discovery(false);
  EXPECT_FALSE(Discover(table, prog));
  dtx::set_table_discovery(true);
  EXPECT_TRUE(Discover(table, prog));
}

// The table region a discovery made.
const m2::TF& TableProg(const m2::Prog& prog) { return static_cast<const m2::TF&>(*prog.at(1).prog); }

TEST(McTableDisc, GeneratedTablesRoundTrip) {
  // The last case is sampled rather than parsed whole before planning.
  struct Case {
    char delim;
    bool crlf;
    bool final_eol;
    u64 rows;
  } cases[] = {{',', false, false, 600},
               {'\t', true, false, 600},
               {';', false, true, 600},
               {'|', true, true, 600},
               {',', false, true, 12000}};
  for (const Case& c : cases) {
    DelimitedShape shape;
    shape.delim = c.delim;
    shape.crlf = c.crlf;
    shape.final_eol = c.final_eol;
    shape.rows = c.rows;
    shape.seed = static_cast<mc::u32>(c.delim);
    const std::string text = DelimitedTable(shape);
    ASSERT_GT(text.size(), 16384u);
    const std::string label = std::string("delimiter ") + c.delim + (c.crlf ? " crlf" : "");

    mc::ResetState();
    const m2::Prog prog = m2::discover(U(text), text.size());
    mc::ResetState();
    ASSERT_EQ(prog.size(), 2u) << label;
    EXPECT_EQ(prog[0].kind, 0) << label;
    EXPECT_EQ(prog[0].len, text.find('\n') + 1) << label;
    EXPECT_EQ(prog[1].kind, 12) << label;
    EXPECT_EQ(prog[1].body, mcvec<u8>{1}) << label;
    const m2::TF& tf = TableProg(prog);
    EXPECT_EQ(tf.delim, c.delim) << label;
    EXPECT_EQ(tf.cols, 7u) << label;
    EXPECT_EQ(tf.flags, (c.crlf ? 1 : 0) | (c.final_eol ? 0 : 2)) << label;
    EXPECT_EQ(tf.rows, shape.rows) << label;

    std::vector<u8> payload;
    mkav::mathcodec::EncodeReport report;
    ASSERT_TRUE(mkav::mathcodec::Encode(U(text), text.size(), {}, payload, &report, {})) << label;
    EXPECT_EQ(report.kinds, "raw+table") << label;
    std::vector<u8> back(text.size());
    ASSERT_TRUE(mkav::mathcodec::Decode(payload.data(), payload.size(), back.data(), back.size())) << label;
    EXPECT_EQ(std::string(back.begin(), back.end()), text) << label;
  }
}

// A plain table is measured against text discovery on a prefix of its
// sample; whichever codes the table, the thread state the trial leaves
// behind must not spoil it.
TEST(McTableDisc, PlainTablesRoundTrip) {
  for (const bool odd : {false, true}) {
    DelimitedShape shape;
    shape.quoted = false;
    shape.odd_rows = odd;
    shape.rows = 3000;
    const std::string text = DelimitedTable(shape);
    std::vector<u8> payload;
    mkav::mathcodec::EncodeReport report;
    ASSERT_TRUE(mkav::mathcodec::Encode(U(text), text.size(), {}, payload, &report, {})) << odd;
    EXPECT_TRUE(report.kinds == "raw+table" || report.kinds == "text") << report.kinds;
    std::vector<u8> back(text.size());
    ASSERT_TRUE(mkav::mathcodec::Decode(payload.data(), payload.size(), back.data(), back.size())) << odd;
    EXPECT_EQ(std::string(back.begin(), back.end()), text) << odd;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
