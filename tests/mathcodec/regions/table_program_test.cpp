/*
 * Checks how a table program goes to bytes and back, and which damaged programs are refused. Table
 * builds a valid m2::TF, Program turns it into bytes with write_table_prog, and ReadMessage reads
 * such bytes and gives the error text, or tells whether bytes were left over. The tests pin the
 * leading bytes, the two versions read_table accepts, the message for each broken rule, and that
 * write, read, write gives the same bytes for random programs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "coders/mathcodec/regions/table_program.h"
#include "tests/mathcodec/program_gen.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

using mctest::SlotPart;
using mctest::Template;

// A sound program of `cols` columns, each "<" number ">".
m2::TF Table(u64 rows, u64 cols) {
  m2::TF tf;
  tf.rows = rows;
  tf.cols = cols;
  tv::Frame& f = tf.frame;
  // Three fixed classes come before the column classes: class 0 has two number slots, class 1 one
  // number slot per column, class 2 a single token. Column c is therefore class c + 3, and a table
  // of one column has four classes.
  f.ncls = static_cast<int>(cols + 3);
  f.nnamed = f.ncls;
  tv::Part open, close;
  open.text = "<";
  close.text = ">";
  f.classes.push_back(Template(0, {SlotPart(), SlotPart()}));
  f.classes.push_back(Template(1, mcvec<tv::Part>(cols, SlotPart())));
  f.classes.push_back(Template(2, {SlotPart(2)}));
  for (u64 c = 0; c < cols; ++c) {
    f.classes.push_back(Template(static_cast<int>(c + 3), {open, SlotPart(), close}));
  }
  // The identity order 0, 1, 2, ... is valid; the order cases in Messages each break it.
  for (int c = 0; c < f.ncls; ++c) f.order.push_back(c);
  return tf;
}

Bytes Program(const m2::TF& tf) {
  mcvec<u8> out;
  m2::write_table_prog(out, tf, m2::dtx::wr_text_body(tf.frame));
  return {out.begin(), out.end()};
}

// Leftover bytes get their own result, so "ok" means the reader used exactly what the writer made.
// Only std::runtime_error is turned into text; another exception type would escape and fail the
// test.
std::string ReadMessage(const Bytes& b) {
  Rd rd{b.data(), b.data() + b.size()};
  try {
    m2::TF tf;
    m2::read_table_prog(rd, tf);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return rd.cur == rd.end ? "ok" : "bytes left";
}

TEST(McTableProg, Bytes) {
  const m2::TF tf = Table(2, 1);
  const Bytes b = Program(tf);
  ASSERT_GE(b.size(), 8u);
  // The first five bytes are the comma delimiter, the double quote, flags 0, 2 rows and 1 column.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x2C, 0x22, 0x00, 0x02, 0x01, 0, 0, 4}));
  Rd rd{b.data(), b.data() + b.size()};
  m2::TF back;
  m2::read_table_prog(rd, back);
  EXPECT_EQ(back.frame, tf.frame);
  EXPECT_EQ(back.rows, 2u);
  EXPECT_EQ(back.cols, 1u);

  // Version 1 is the byte 1 alone; version 0 carries the program inline.
  const Bytes v1 = {1};
  rd = Rd{v1.data(), v1.data() + 1};
  auto p = m2::read_table(rd);
  EXPECT_EQ(p->ver, 1);
  EXPECT_FALSE(p->has_prog);
  Bytes v0 = {0};
  v0.insert(v0.end(), b.begin(), b.end());
  rd = Rd{v0.data(), v0.data() + v0.size()};
  p = m2::read_table(rd);
  EXPECT_EQ(p->ver, 0);
  EXPECT_TRUE(p->has_prog);
  EXPECT_EQ(p->frame, tf.frame);
  EXPECT_EQ(rd.cur, rd.end);

  // A copy is deep.
  m2::TF copy = *p;
  // Class 3 is the first column and its part 0 is the "<" literal. Had the copy shared its parts
  // with *p, this edit would show up in p->frame.
  copy.frame.classes[3].parts[0].text = "changed";
  EXPECT_EQ(p->frame, tf.frame);
}

TEST(McTableProg, Messages) {
  using Edit = std::function<void(m2::TF&)>;
  // Each edit breaks one rule of a sound 5-row, 1-column program. The column limit is 100000: that
  // value passes the layout check and fails only at the class count, because the frame still has 4
  // classes.
  const struct {
    const char* what;
    Edit edit;
    const char* message;
  } cases[] = {
      {"sound", [](m2::TF&) {}, "ok"},
      {"flags 3", [](m2::TF& t) { t.flags = 3; }, "ok"},
      {"flags 4", [](m2::TF& t) { t.flags = 4; }, "table: bad flags"},
      {"delim is quote", [](m2::TF& t) { t.delim = '"'; }, "table: bad layout"},
      {"line feed delim", [](m2::TF& t) { t.delim = '\n'; }, "table: bad layout"},
      {"return quote", [](m2::TF& t) { t.quote = '\r'; }, "table: bad layout"},
      {"cols 0", [](m2::TF& t) { t.cols = 0; }, "table: bad layout"},
      {"cols 100001", [](m2::TF& t) { t.cols = 100001; }, "table: bad layout"},
      {"cols 100000", [](m2::TF& t) { t.cols = 100000; }, "table: class count"},
      {"class 0 shape", [](m2::TF& t) { t.frame.classes[0].parts.pop_back(); }, "table: class shapes"},
      {"literal in class 1",
       [](m2::TF& t) { t.frame.classes[1].parts.push_back(tv::Part{}); },
       "table: row classes hold numbers only"},
      {"token in class 0",
       [](m2::TF& t) { t.frame.classes[0].parts[1].slot.fmt.type = 2; },
       "table: row classes hold numbers only"},
      {"raw class literal",
       [](m2::TF& t) { t.frame.classes[2].parts.push_back(tv::Part{}); },
       "table: the raw class is one token"},
      {"raw class number",
       [](m2::TF& t) { t.frame.classes[2].parts[0].slot.fmt.type = 0; },
       "table: the raw class is one token"},
      {"order from 1", [](m2::TF& t) { std::swap(t.frame.order[0], t.frame.order[1]); }, "table: class order"},
      {"order repeats", [](m2::TF& t) { t.frame.order[3] = 2; }, "table: class order"},
      {"order short", [](m2::TF& t) { t.frame.order.pop_back(); }, "table: class order"},
      {"origin", [](m2::TF& t) { t.frame.classes[3].origin = 0; }, "table: a class without slots"},
      {"runs", [](m2::TF& t) { t.frame.classes[3].runs = true; }, "table: a class without slots"},
      {"catch-all", [](m2::TF& t) { t.frame.classes[3] = tv::Cls{}; }, "table: a class without slots"},
      {"slot step", [](m2::TF& t) { t.frame.classes[3].steps.emplace_back(1, 1); }, "table: op out of range"},
      {"latent step", [](m2::TF& t) { t.frame.classes[3].steps.emplace_back(0, 0); }, "table: op out of range"},
      {"negative step", [](m2::TF& t) { t.frame.classes[3].steps.emplace_back(1, -1); }, "table: op out of range"},
      {"min decimals",
       [](m2::TF& t) { t.frame.classes[3].parts[1].slot.fmt.min_decimals = 19; },
       "table: format out of range"},
  };
  for (const auto& c : cases) {
    m2::TF tf = Table(5, 1);
    c.edit(tf);
    // Edits that add or drop parts would leave nslots stale. Setting it again makes the parts
    // themselves the cause of the message, not a count that disagrees with them.
    for (auto& cls : tf.frame.classes) cls.nslots = static_cast<int>(cls.parts.size());
    EXPECT_EQ(ReadMessage(Program(tf)), c.message) << c.what;
  }
  EXPECT_EQ(ReadMessage({',', '"', 4}), "table: bad flags");
  // The bytes stop after the quote, before the flags.
  EXPECT_EQ(ReadMessage({',', '"'}), "truncated");
  const Bytes v2 = {2};
  Rd rd{v2.data(), v2.data() + 1};
  EXPECT_THROW(m2::read_table(rd), std::runtime_error);
  // A try block alone would also pass if nothing were thrown, so EXPECT_THROW above covers that.
  // The reader is built anew because the first call may have moved it.
  try {
    rd = Rd{v2.data(), v2.data() + 1};
    m2::read_table(rd);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "table: unknown version");
  }
}

TEST(McTableProg, WriteReadWrite) {
  mctest::ProgramGen gen(0x112);
  for (int i = 0; i < 300; ++i) {
    m2::TF tf = Table(gen.Pick(1000), 1 + gen.Pick(4));
    // Flags run from 0 to 3, since 4 is refused above.
    tf.flags = static_cast<int>(gen.Pick(4));
    tf.delim = "\t,;|"[gen.Pick(4)];
    // Column classes of random cell templates within the table's limits.
    for (size_t c = 3; c < tf.frame.classes.size(); ++c) {
      tf.frame.classes[c] = gen.Column(static_cast<int>(c), true);
    }
    const Bytes b = Program(tf);
    Rd rd{b.data(), b.data() + b.size()};
    m2::TF back;
    m2::read_table_prog(rd, back);
    ASSERT_EQ(back.frame, tf.frame) << i;
    // The frames were compared directly; comparing the bytes as well covers rows, cols, flags and
    // the delimiter.
    ASSERT_EQ(Program(back), b) << i;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
