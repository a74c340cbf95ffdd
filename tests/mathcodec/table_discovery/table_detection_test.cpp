/*
 * Checks the steps that turn delimited text into a table: counting a row's fields, detecting
 * delimiter, quoting and line ending from sampled rows, drawing a sample, building the frame of
 * classes, choosing column templates and fixing dictionary terminators. Each test calls its step
 * directly on built input, so a changed threshold or sample size breaks an exact number here.
 * Detection results travel in a TDet, frames in a TF whose classes 0 to 2 are fixed and whose
 * columns start at class 3. Several tests reuse output variables between calls, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "coders/mathcodec/lines/templates.h"
#include "coders/mathcodec/lines/text_shapes.h"
#include "coders/mathcodec/table_discovery/table_detection.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/table_builder.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace dtx = mc::m2::dtx;

TEST(McTableDet, RowCounts) {
  struct Case {
    std::string row;
    bool crlf;
    int quote;
    // 0 stands for a row that was refused; `end` is then not compared.
    u64 fields;
    // Offset just past the line ending, or the text's size when there is none: "a,b\r\nx" ends at
    // 5, "a,b," at 4.
    u64 end;
  } cases[] = {
      {"a,b\r\nx", true, '"', 2, 5},
      {"a,b\r\nx", false, '"', 2, 5},  // the CR stays in the second field
      {"a,b\nx", true, '"', 0, 0},     // a bare LF in CR LF mode
      {"\"x\"\"y,z\",b\nx", false, '"', 2, 11},
      {"\"x\"\"y,z\",b\nx", false, 0, 3, 11},
      {"\"x\"y,b\n", false, '"', 0, 0},
      {"\"never closes,b\n", false, '"', 0, 0},
      {"\"x\"\r\n", true, '"', 1, 5},
      {"\"x\"\r\n", false, '"', 0, 0},
      {"a,b,", false, '"', 3, 4},  // a last delimiter counts the empty field
      {"a,\"b\"", false, '"', 2, 5},
      {"a,b", false, '"', 2, 3},
      {"\n", false, '"', 1, 1},
  };
  for (const Case& c : cases) {
    u64 end = 0;
    // With quote 0 the quote byte is ordinary data, so the comma inside "x""y,z" splits the cell
    // and the same 11 bytes count 3 fields instead of 2.
    const u64 fields = dtx::table_count(U(c.row), c.row.size(), 0, ',', c.quote, c.crlf, end);
    EXPECT_EQ(fields, c.fields) << c.row;
    if (fields != 0) {
      EXPECT_EQ(end, c.end) << c.row;
    }
  }
}

// A header, then `rows` rows: row i has a fourth field when `wide(i)`.
std::string Body(u64 rows, const std::function<bool(u64)>& wide) {
  // 9 bytes with the LF, which is the `head` that Detection expects.
  std::string s = "h1,h2,h3\n";
  for (u64 i = 0; i < rows; ++i) s += wide(i) ? "1,2,3,4\n" : "1,2,3\n";
  return s;
}

TEST(McTableDet, Detection) {
  // 1000 rows: the first start reads 200 rows, seven more 50 each; every
  // tenth row wide gives 55 of 550 sampled rows with 4 fields.
  dtx::TDet det;
  const std::string ninety = Body(1000, [](u64 i) { return i % 10 == 9; });
  EXPECT_TRUE(dtx::table_detect(U(ninety), ninety.size(), det));
  EXPECT_EQ(det.cols, 3u);
  // 495 of 550 sampled rows have 3 fields: exactly 0.9 still passes.
  EXPECT_EQ(det.share, 0.9);
  EXPECT_EQ(det.head, 9u);
  EXPECT_EQ(det.delim, ',');
  EXPECT_EQ(det.quote, '"');
  EXPECT_FALSE(det.crlf);
  // One more wide row among them: 494 of 550, under 90 %.
  det = dtx::TDet{};
  // Row 0 lies in the first 200 rows, which are read in full, so this change is sure to reach the
  // sample.
  const std::string below = Body(1000, [](u64 i) { return i % 10 == 9 || i == 0; });
  EXPECT_FALSE(dtx::table_detect(U(below), below.size(), det));
  // A refused text still leaves its best candidate in `det`, so share and column count can be read
  // after a false result.
  EXPECT_LT(det.share, 0.9);
  EXPECT_EQ(det.cols, 3u);

  // No LF in the first MiB; a body under 2048 bytes (the header is known).
  det = dtx::TDet{};
  // The run of x fills the whole MiB and puts the first LF one byte beyond it; the 1000 regular
  // rows that follow do not help.
  const std::string long_head = std::string(0x100000, 'x') + "\n" + Body(1000, [](u64) { return false; });
  EXPECT_FALSE(dtx::table_detect(U(long_head), long_head.size(), det));
  EXPECT_EQ(det.head, 0u);
  // A body of 2047 bytes is too short, one of 2048 long enough.
  std::string rows;
  // 512 rows of 4 bytes make exactly 2048, so the cut to 2047 below loses just the last LF.
  for (int i = 0; i < 512; ++i) rows += "1,2\n";
  const std::string short_body = "a,b\n" + rows.substr(0, 2047);
  EXPECT_FALSE(dtx::table_detect(U(short_body), short_body.size(), det));
  // `det` was not reset, but its head was 0 before, so the 4 comes from this refused call.
  EXPECT_EQ(det.head, 4u);
  const std::string enough = "a,b\n" + rows;
  det = dtx::TDet{};
  EXPECT_TRUE(dtx::table_detect(U(enough), enough.size(), det));
  EXPECT_EQ(det.cols, 2u);
}

TEST(McTableDet, DetectionTies) {
  const auto rows = [](const std::string& row, const std::string& eol) {
    // The header has one field under every delimiter tried here, yet the share below must be 1.0:
    // the header does not count as a row.
    std::string s = "head" + eol;
    while (s.size() < 6000) s += row + eol;
    return s;
  };
  struct Case {
    const char* what;
    std::string text;
    int delim;
    int quote;
    u64 cols;
    bool crlf;
  } cases[] = {
      {"more columns win a tie", rows("a,b;c;d", "\n"), ';', '"', 3, false},
      {"comma before semicolon", rows("a,b;c", "\n"), ',', '"', 2, false},
      {"tab", rows("a\tb\tc", "\r\n"), '\t', '"', 3, true},
      {"quoting before none", rows("a|\"b\"", "\n"), '|', '"', 2, false},
      {"more columns unquoted", rows("a|\"b|c\"", "\n"), '|', 0, 3, false},
  };
  // The quoting cases differ in column count: a|"b" has 2 fields either way and keeps the quote,
  // while a|"b|c" has 2 with quoting and 3 without, so the larger count wins.
  for (const Case& c : cases) {
    dtx::TDet det;
    EXPECT_TRUE(dtx::table_detect(U(c.text), c.text.size(), det)) << c.what;
    EXPECT_EQ(det.delim, c.delim) << c.what;
    EXPECT_EQ(det.quote, c.quote) << c.what;
    EXPECT_EQ(det.cols, c.cols) << c.what;
    EXPECT_EQ(det.crlf, c.crlf) << c.what;
    EXPECT_EQ(det.share, 1.0) << c.what;
  }
}

TEST(McTableDet, Sample) {
  dtx::TDet det;
  det.cols = 3;
  // A small body is taken whole, and gets its final LF.
  std::string body;
  // The quoted cell holds an LF, so these 100 rows contain 200 of them; counting LFs would not
  // count rows here.
  for (int i = 0; i < 100; ++i) body += std::to_string(i) + ",x,\"q\ny\"\n";
  body += "100,x,y";
  mcvec<u8> sample;
  bool whole = false;
  dtx::table_sample(U(body), body.size(), det, 4096, sample, whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(std::string(sample.begin(), sample.end()), body + "\n");

  // A large one: half the budget from the first window, a sixteenth from
  // each of eight others, whole rows each.
  body.clear();
  for (int i = 0; i < 20000; ++i) body += std::to_string(i) + ",x,y\n";
  dtx::table_sample(U(body), body.size(), det, 1024, sample, whole);
  // `whole` was still true from the first call, so this also shows that it is written when the
  // body is only sampled.
  EXPECT_FALSE(whole);
  const std::string s(sample.begin(), sample.end());
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 512 + 8 * 64);
  EXPECT_EQ(s.substr(0, 10), "0,x,y\n1,x,");
  EXPECT_EQ(s.back(), '\n');
  // Small budgets take 16 rows from every window but the first.
  dtx::table_sample(U(body), body.size(), det, 100, sample, whole);
  // A sixteenth of 100 is 6, below the floor of 16, so the sample has 178 rows, more than the
  // budget of 100.
  EXPECT_EQ(std::count(sample.begin(), sample.end(), '\n'), 50 + 8 * 16);
}

TEST(McTableDet, Frame) {
  // One column ends the class names at "L3", nine at the two-digit "L11".
  for (u64 cols : {1u, 9u}) {
    mc::m2::TF tf;
    tf.cols = cols;
    mcvec<mcvec<mc::tv::Part>> templates(cols);
    // The literal marks the column templates, so finding it in class 3 below shows where the
    // columns begin.
    for (auto& t : templates) mc::m2::tpl_lit(t, "x");
    dtx::table_frame(tf, templates);
    const mc::tv::Frame& f = tf.frame;
    ASSERT_EQ(f.classes.size(), cols + 3);
    EXPECT_EQ(f.ncls, static_cast<int>(cols + 3));
    EXPECT_EQ(f.nnamed, static_cast<int>(cols + 3));
    EXPECT_EQ(f.rec_cls, -1);
    EXPECT_TRUE(f.order.empty());
    EXPECT_EQ(f.classes.back().name, "L" + std::to_string(cols + 2));
    EXPECT_EQ(f.classes[0].nslots, 2);
    EXPECT_EQ(f.classes[1].nslots, static_cast<int>(cols));
    EXPECT_EQ(f.classes[2].parts[0].slot.fmt.type, 2);
    EXPECT_EQ(f.classes[2].parts[0].slot.fmt.align, 1);
    EXPECT_EQ(f.classes[0].parts[0].slot.fmt.lead_zero, 1);
    EXPECT_EQ(f.classes[3].parts[0].text, "x");
  }
}

TEST(McTableDet, Terminators) {
  const mc::tv::Fmt tok = Token();
  TableLayout l;
  l.columns = {{{"", &tok}}};
  struct Case {
    std::string cell;
    int term;
  } cases[] = {{"abc", 0}, {std::string("a\0b", 3), 1}, {std::string("\0\1", 2), 2}};
  // The expected terminator is the lowest byte the cell lacks: with 0 and 1 in use it is 2. Cells
  // holding a NUL need the explicit length, since a plain literal would stop there.
  for (const Case& c : cases) {
    mc::m2::TF tf = l.prog(1);
    mc::tv::Slot& slot = tf.frame.classes[3].parts[0].slot;
    slot.tok_mode = 3;
    slot.tok_byte = 0;
    mc::m2::TParsed p;
    const std::string text = c.cell + "\n";
    ASSERT_TRUE(mc::m2::table_parse(tf, U(text), text.size(), p, 0));
    dtx::table_fix_terms(tf, p);
    EXPECT_EQ(tf.frame.classes[3].parts[0].slot.tok_byte, c.term) << c.cell.size();
  }
  // Every byte value in the raw class's texts.
  mc::m2::TF tf = l.prog(1);
  tf.frame.classes[2].parts[0].slot.tok_mode = 3;
  mc::m2::TParsed p;
  // Filled by hand instead of parsed: three fixed classes and one column without texts, so the
  // full byte set comes from `raw_texts` alone.
  p.classes.resize(4);
  p.classes[3].tokens = {{}};
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  p.raw_texts = {all};
  EXPECT_EQ(Message([&] { dtx::table_fix_terms(tf, p); }), "table: a token column uses every byte value");
}

// The views borrow from `s`, which must outlive them; the callers pass named vectors, not
// temporaries.
mcvec<std::string_view> Views(const mcvec<std::string>& s) { return mcvec<std::string_view>(s.begin(), s.end()); }

TEST(McTableDet, ShapeAndSplit) {
  const mcvec<std::string> codes = {"AB-12", "AB-7", "CD-130"};
  bool numeric = false;
  double share = 0;
  // Number lengths differ from 1 to 3 digits, yet one template of text, "-" and integer covers all
  // three codes.
  const mcvec<mc::tv::Part> t = dtx::shape_template(Views(codes), 3, numeric, share);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].slot.fmt.type, 2);
  EXPECT_EQ(t[1].text, "-");
  EXPECT_EQ(t[2].slot.fmt.type, 0);
  EXPECT_TRUE(numeric);
  EXPECT_EQ(share, 1.0);
  // Only 8 of 10 share even the first token's kind.
  const mcvec<std::string> mixed = {"a", "b", "c", "d", "e", "f", "g", "h", "1", "2"};
  EXPECT_TRUE(dtx::shape_template(Views(mixed), 10, numeric, share).empty());

  mcvec<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back("ID" + std::string(1, static_cast<char>('0' + i / 10)) +
                                               std::string(1, static_cast<char>('0' + i % 10)));
  mcvec<u64> cuts;
  double whole = 0;
  const double cost = dtx::split_dp(Views(ids), 0, 4, cuts, whole);
  // "ID" is constant and each tens digit meets each units digit once, so the digits are cut apart:
  // about 1114 against 3728 for the uncut text.
  EXPECT_EQ(cuts, (mcvec<u64>{0, 2, 3, 4}));
  EXPECT_NEAR(whole, 3728, 1);
  EXPECT_NEAR(cost, 1114, 1);
  // An empty range costs nothing, and the cuts of the previous call are replaced by a lone 0.
  EXPECT_EQ(dtx::split_dp(Views(ids), 2, 2, cuts, whole), 0);
  EXPECT_EQ(cuts, (mcvec<u64>{0}));
}

bool OneTextSlot(const mcvec<mc::tv::Part>& t) { return t.size() == 1 && !t[0].lit && t[0].slot.fmt.type == 2; }

TEST(McTableDet, ColumnTemplates) {
  EXPECT_TRUE(OneTextSlot(dtx::col_template({}, false, "col 0")));
  mcvec<std::string> ints;
  for (int i = 0; i < 2000; ++i) ints.push_back(std::to_string(i * 37 - 5000));
  mcvec<mc::tv::Part> t = dtx::col_template(ints, false, "col 0");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].slot.fmt.type, 0);
  EXPECT_EQ(t[0].slot.fmt.lead_zero, 1);
  EXPECT_EQ(t[0].slot.fmt.zero_pad, 0);
  // Every second cell is sampled: "007" at an odd index is not seen.
  ints[1] = "007";
  // The template therefore gives no promise that every cell of the column fits it.
  EXPECT_EQ(dtx::col_template(ints, false, "col 0"), t);
  // The distinct-text cap: 64 below 1040 cells, n / 16 from 1040 on.
  const auto codes = [](u64 n, u64 distinct) {
    mcvec<std::string> cells;
    for (u64 i = 0; i < n; ++i) {
      // Both middle letters lie between g and p, so cells are four letters with no digit: v = 64
      // gives "QmkZ".
      const u64 v = i % distinct;
      cells.push_back("Q" + std::string(1, static_cast<char>('g' + v / 10)) +
                      std::string(1, static_cast<char>('g' + v % 10)) + "Z");
    }
    return cells;
  };
  EXPECT_TRUE(OneTextSlot(dtx::col_template(codes(1039, 64), false, "col 0")));
  // 1039 / 16 rounds down to 64, so 65 distinct texts are over the cap; one more cell raises it to
  // 65 and the same texts fit.
  EXPECT_FALSE(OneTextSlot(dtx::col_template(codes(1039, 65), false, "col 0")));
  EXPECT_TRUE(OneTextSlot(dtx::col_template(codes(1040, 65), false, "col 0")));

  // Fixed width: 20 varying digits between constant bytes.
  mcvec<std::string> fixed;
  u64 x = 12345;
  for (int i = 0; i < 200; ++i) {
    std::string digits;
    for (int d = 0; d < 20; ++d) {
      // A fixed seed makes the cells the same on every run. The digit comes from the top four bits
      // because the low bits of such a generator repeat after short periods.
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      digits.push_back(static_cast<char>('0' + (x >> 60) % 10));
    }
    fixed.push_back("x" + digits + "y");
  }
  t = dtx::col_template(fixed, false, "col 0");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].text, "x");
  // The run of 20 digits comes back as two slots, 16 and 4 wide.
  EXPECT_EQ(t[1].slot.fmt.width, 16);
  EXPECT_EQ(t[2].slot.fmt.width, 4);
  EXPECT_EQ(t[3].text, "y");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
