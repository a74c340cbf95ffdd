/*
 * Pins down how a column's format is guessed from sample texts, how lines are sampled from a
 * block, and how literals and slots are assembled into a line template. The format tests mostly
 * turn the result into one string with Show and compare it with the expected members, first for
 * the plain guess of infer_fmt and then for the functions that also check how many samples print
 * back unchanged. Samples are passed as views, so the strings behind them must live as long as the
 * views are read. The template test grows one template step by step, each check relying on the
 * parts added before it, and ends by parsing a line with it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "coders/mathcodec/lines/format_inference.h"
#include "coders/mathcodec/lines/templates.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Views = mcvec<std::string_view>;

// No text is copied: the views point into texts. A braced list written in a call lives until the
// end of that full expression, which covers the function the views are handed to.
Views ViewsOf(const std::vector<std::string>& texts) {
  Views v;
  for (const std::string& t : texts) v.push_back(t);
  return v;
}

// The members inference sets, in one line.
std::string Show(const tv::Fmt& f) {
  // Type numbers as the tables below use them: 0 integer, 1 fixed decimals, 2 text, 3 eight hex
  // digits, 4 floating point, 5 varying decimals, 6 date, 7 date with time.
  return "t" + std::to_string(f.type) + " w" + std::to_string(f.width) + " p" + std::to_string(f.align) +
         " z" + std::to_string(f.zero_pad) + " f" + std::to_string(f.decimals) + " +" +
         std::to_string(f.plus) + " l" + std::to_string(f.lead_zero) + " n" + std::to_string(f.neg_zero) +
         " b" + std::to_string(f.float_bits) + " m" + std::to_string(f.min_decimals) + " e" +
         std::to_string(f.exceptions) + " s" + std::to_string(f.style);
}

std::vector<std::string> Repeat(const std::string& text, int n) { return std::vector<std::string>(n, text); }

std::vector<std::string> Ints(int from, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(from + i));
  return out;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(McInfer, InferTable) {
  // The text format at free width, which the table expects as the fallback, and also when there
  // are no samples at all.
  const std::string kText0 = "t2 w0 p1 z0 f0 +0 l1 n0 b32 m0 e0 s0";
  struct Case {
    std::vector<std::string> samples;
    // 0 means no fixed width. The width can decide the result: "01" would print back as 1 at free
    // width and becomes text, while at width 2 it is a zero-padded integer.
    int width;
    std::string fmt;
  } cases[] = {
      {{"1", "22", "-3"}, 0, "t0 w0 p0 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"+1", "2"}, 0, "t0 w0 p0 z0 f0 +1 l1 n0 b32 m0 e0 s0"},
      {{"01", "02"}, 0, kText0},
      {{"01", "02"}, 2, "t0 w2 p0 z1 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"01", "2 "}, 2, "t2 w2 p1 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"0", "-0", "7"}, 0, "t0 w0 p0 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{" 5", "12"}, 0, kText0},
      {{" 5", "12"}, 2, "t0 w2 p0 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{" a", " b", "c "}, 2, "t2 w2 p0 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"1.50", "-0.25"}, 0, "t1 w0 p0 z0 f2 +0 l1 n0 b32 m0 e0 s0"},
      {{".5", ".7"}, 0, "t1 w0 p0 z0 f1 +0 l0 n0 b32 m0 e0 s0"},
      {{"-0.00", "1.25"}, 0, "t1 w0 p0 z0 f2 +0 l1 n1 b32 m0 e0 s0"},
      {{"+1.5", "2.5"}, 0, "t1 w0 p0 z0 f1 +1 l1 n0 b32 m0 e0 s0"},
      {{"1.5", "2.25", "3"}, 0, "t5 w0 p0 z0 f2 +0 l1 n0 b32 m0 e0 s0"},
      {{"1.50", "2.25", "3.125"}, 0, "t5 w0 p0 z0 f3 +0 l1 n0 b32 m2 e0 s0"},
      {{"1.123456789012", "2.5"}, 0, "t4 w0 p0 z0 f0 +0 l0 n0 b64 m0 e0 s0"},
      {{"1.0000000001", "2.25"}, 0, "t4 w0 p0 z0 f0 +0 l0 n0 b64 m0 e0 s0"},
      {{"deadbeef", "0badf00d"}, 0, "t3 w8 p0 z1 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"12345678", "87654321"}, 0, "t0 w0 p0 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"DEADBEEF", "0BADF00D"}, 0, kText0},
      {{"deadbee", "0badf00"}, 0, kText0},
      {{"2024-01-31", "1999-12-01"}, 0, "t6 w0 p0 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"2024-01-31T12:00:00Z"}, 0, "t7 w0 p0 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"01/31/2024"}, 0, "t6 w0 p0 z0 f0 +0 l1 n0 b32 m0 e0 s1"},
      {{"2024-01-31 12:00"}, 0, "t7 w0 p0 z0 f0 +0 l1 n0 b32 m0 e0 s2"},
      {{"2024-01-31 12:00:59"}, 0, "t7 w0 p0 z0 f0 +0 l1 n0 b32 m0 e0 s3"},
      {{" 2024-01-31"}, 0, kText0},
      {{"a", ""}, 0, kText0},
      {{}, 0, kText0},
      // Missing values: 10 of 100 empty keep the number format with
      // exceptions; 30 of 100 do not.
      {Join(Repeat("", 10), Ints(0, 90)), 0, "t0 w0 p0 z0 f0 +0 l1 n0 b32 m0 e1 s0"},
      {Join(Repeat(".", 10), Ints(0, 90)), 0, "t0 w0 p0 z0 f0 +0 l1 n0 b32 m0 e1 s0"},
      {Join(Repeat("", 30), Ints(0, 70)), 0, kText0},
      {Join(Repeat("", 10), Repeat("x", 90)), 0, kText0},
      {Join(Repeat("", 10), Repeat("deadbeef", 90)), 0, "t3 w8 p0 z1 f0 +0 l1 n0 b32 m0 e1 s0"},
  };
  // Some rows worked out: 1.50, 2.25 and 3.125 have two to three decimals, hence f3 with m2. The
  // value .5 has no digit before the point, hence l0. 12345678 would also pass as eight hex
  // digits, but the integer format wins.
  for (const Case& c : cases) {
    EXPECT_EQ(Show(m2::infer_fmt(ViewsOf(c.samples), c.width)), c.fmt)
        << (c.samples.empty() ? "(none)" : c.samples[0]) << " width " << c.width;
  }
}

TEST(McInfer, RoundTripTests) {
  tv::Fmt fixed;
  fixed.type = 1;
  fixed.decimals = 2;
  fixed.lead_zero = 1;
  EXPECT_TRUE(m2::fmt_rt(fixed, "1.25"));
  // With two decimals 1.2 would print back as 1.20, and the text has to come back identical.
  EXPECT_FALSE(m2::fmt_rt(fixed, "1.2"));
  EXPECT_FALSE(m2::fmt_rt(tv::Fmt{}, std::string(193, '1')));
  EXPECT_FALSE(m2::fmt_rt(tv::Fmt{}, "007"));  // parses, prints back as 7

  EXPECT_TRUE(m2::fmt_mostly(tv::Fmt{}, Views{}));
  // Only the first 4000 samples are looked at.
  std::vector<std::string> many = Join(Ints(0, 4000), Repeat("x", 1000));
  // Counted over all 5000 texts just 80 % would pass, which is too few; the first 4000 are
  // integers throughout, so the result is true.
  EXPECT_TRUE(m2::fmt_mostly(tv::Fmt{}, ViewsOf(many)));
  std::vector<std::string> edge = Join(Ints(0, 98), Repeat("x", 2));
  // Up to 2 % may fail: 98 good samples of 100 are enough, 97 are not.
  EXPECT_TRUE(m2::fmt_mostly(tv::Fmt{}, ViewsOf(edge)));
  edge = Join(Ints(0, 97), Repeat("x", 3));
  EXPECT_FALSE(m2::fmt_mostly(tv::Fmt{}, ViewsOf(edge)));
}

TEST(McInfer, CheckedSlotFormats) {
  // Impossible dates pass inference but do not print back: beyond 2 % the
  // slot becomes text.
  std::vector<std::string> dates = Repeat("2024-02-28", 97);
  std::vector<std::string> bad = Join(dates, Repeat("2024-02-30", 3));
  // The guess goes by the shape of the text, so 30 February still counts as a date here. The check
  // that follows finds 3 failures in 100 and falls back to text, while 2 in 100 keep the date.
  EXPECT_EQ(m2::infer_fmt(ViewsOf(bad), 0).type, 6);
  EXPECT_EQ(Show(m2::fit_slot_fmt(ViewsOf(bad), 0)), "t2 w0 p1 z0 f0 +0 l1 n0 b32 m0 e0 s0");
  std::vector<std::string> fine = Join(Repeat("2024-02-28", 98), Repeat("2024-02-30", 2));
  EXPECT_EQ(m2::fit_slot_fmt(ViewsOf(fine), 0).type, 6);
  // With exceptions allowed a quarter may fail.
  std::vector<std::string> gaps = Join(Repeat("", 10), Ints(0, 90));
  // The ten empty texts are the only failures, 10 % and so well within the quarter.
  const tv::Fmt g = m2::fit_slot_fmt(ViewsOf(gaps), 0);
  EXPECT_EQ(g.type, 0);
  EXPECT_EQ(g.exceptions, 1);
  // "-0" is accepted as an integer but prints back as 0. Ten empty texts and twenty of these make
  // 30 failures in 100, more than a quarter, so the slot becomes text although the guess was
  // integer.
  gaps = Join(Repeat("", 10), Join(Ints(0, 70), Repeat("-0", 20)));
  EXPECT_EQ(m2::infer_fmt(ViewsOf(gaps), 0).type, 0);
  EXPECT_EQ(m2::fit_slot_fmt(ViewsOf(gaps), 0).type, 2);
  // A text result comes back unchecked, with the caller's width.
  EXPECT_EQ(Show(m2::fit_slot_fmt(ViewsOf({"a ", " b"}), 2)), "t2 w2 p1 z0 f0 +0 l1 n0 b32 m0 e0 s0");
}

TEST(McInfer, FieldFormats) {
  // 18 integers among 20 texts keep the integer format, with exceptions for the rest; 13 of 15 and
  // 10 of 20 give text.
  std::vector<std::string> mostly = Join(Ints(1, 18), {"N/A", "-"});
  EXPECT_EQ(Show(m2::dtx::fields_fmt(ViewsOf(mostly))), "t0 w0 p0 z0 f0 +0 l1 n0 b32 m0 e1 s0");
  std::vector<std::string> few = Join(Ints(1, 13), {"N/A", "-"});
  EXPECT_EQ(Show(m2::dtx::fields_fmt(ViewsOf(few))), "t2 w0 p1 z0 f0 +0 l1 n0 b32 m0 e0 s0");
  std::vector<std::string> half = Join(Ints(1, 10), Repeat("x", 10));
  EXPECT_EQ(m2::dtx::fields_fmt(ViewsOf(half)).type, 2);
  EXPECT_EQ(m2::dtx::fields_fmt(ViewsOf(Ints(1, 20))).type, 0);
}

TEST(McInfer, TableColumnFormats) {
  struct Case {
    std::vector<std::string> samples;
    double share;
    std::string fmt;
  } cases[] = {
      {{}, 0.98, "t2 w0 p1 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"1.5", "2.25", "3"}, 1.0, "t5 w0 p0 z0 f2 +0 l1 n0 b32 m0 e0 s0"},
      // The free-width guess is text; the fixed-width one prints back.
      {{" 5", "12"}, 1.0, "t0 w2 p0 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      // Canonical numbers among other texts: the fields format without its
      // exceptions, accepted at the share.
      {Join(Ints(1, 18), {"x", "y"}), 0.85, "t0 w0 p0 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {Join(Ints(1, 18), {"x", "y"}), 0.95, "t2 w0 p1 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
      {{"ab", "cd"}, 0.5, "t2 w0 p1 z0 f0 +0 l1 n0 b32 m0 e0 s0"},
  };
  // 18 integers among 20 texts are a share of 0.9, enough where 0.85 is asked for and too few for
  // 0.95, where the result is text.
  for (const Case& c : cases) {
    EXPECT_EQ(Show(m2::dtx::span_fmt(ViewsOf(c.samples), c.share)), c.fmt)
        << (c.samples.empty() ? "(none)" : c.samples[0]) << " share " << c.share;
  }
}

std::string Lines(int n, const std::string& body, bool final_lf) {
  std::string out;
  // The last line gets its line feed only with final_lf; the lines before it have one either way.
  for (int i = 0; i < n; ++i) out += body + std::to_string(i) + (i + 1 < n || final_lf ? "\n" : "");
  return out;
}

TEST(McInfer, LineSamples) {
  // The returned views point into text, so blocks whose lines are read later are kept in named
  // strings. The 65 line feeds below are a temporary, and afterwards just the number of views is
  // used. The check inside ties the return value to the list: false exactly when no line was
  // picked.
  const auto sample = [](const std::string& text, u64& nl) {
    Views lines;
    const bool ok = m2::dtx::pick_sample(reinterpret_cast<const u8*>(text.data()), text.size(), lines, &nl);
    EXPECT_EQ(ok, !lines.empty());
    return lines;
  };
  u64 nl = 0;
  // 64 line feeds are too few for a sample and 65 are enough; nl is set in both cases.
  EXPECT_TRUE(sample(std::string(64, '\n'), nl).empty());
  EXPECT_EQ(nl, 64u);
  Views all = sample(std::string(65, '\n'), nl);
  EXPECT_EQ(all.size(), 65u);
  const std::string six_hundred = Lines(600, "row ", true);
  all = sample(six_hundred, nl);
  ASSERT_EQ(all.size(), 600u);
  EXPECT_EQ(nl, 600u);
  EXPECT_EQ(all[599], "row 599");
  // The bytes after the last line feed are never sampled.
  const std::string unended = Lines(101, "row ", false);
  all = sample(unended, nl);
  EXPECT_EQ(nl, 100u);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.back(), "row 99");

  // More than 600 line feeds: 15 windows of at most 40 lines, in order,
  // never a line twice.
  const std::string big = Lines(20000, "entry ", true);
  all = sample(big, nl);
  // Counting stops once it has passed 600, so nl is 601 and not 20000.
  EXPECT_EQ(nl, 601u);
  EXPECT_EQ(all.size(), 600u);
  EXPECT_EQ(all[0], "entry 773");  // window 0 starts at the line holding byte A/30 - 1
  EXPECT_EQ(all[40], "entry 2181");  // window 1 starts at the line holding byte A/10 - 1
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].data(), all[i].data());
  // Long lines: a window stops before passing 6666 bytes.
  const std::string wide = Lines(2000, std::string(995, 'w'), true);
  all = sample(wide, nl);
  // A line here has 997 to 1000 bytes with its line feed, so six fit into 6666 bytes and a seventh
  // does not.
  EXPECT_EQ(all.size(), 15u * 6u);
  // Windows that reach lines an earlier window took stop there.
  const std::string few = Lines(700, "", true);
  all = sample(few, nl);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].data(), all[i].data());
  EXPECT_LE(all.size(), 700u);
}

TEST(McTpl, BuildTemplates) {
  mcvec<tv::Part> t;
  m2::tpl_lit(t, "");
  EXPECT_TRUE(t.empty());
  // Neighbouring literals merge into one part, so the template ends up with three parts (abcd, a
  // slot, ef) and not four.
  m2::tpl_lit(t, "ab");
  m2::tpl_lit(t, "cd");
  tv::Fmt f;
  m2::tpl_slot(t, f);
  m2::tpl_lit(t, "ef");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].lit);
  EXPECT_EQ(t[0].text, "abcd");
  EXPECT_FALSE(t[1].lit);
  EXPECT_EQ(t[1].slot, tv::Slot{});
  EXPECT_EQ(t[2].text, "ef");

  // Samples that all agree become literal text, here joined to "ef". Differing samples become a
  // slot with an inferred format, and samples that are all empty add nothing.
  m2::tpl_span(t, ViewsOf({"12", "12", "12"}), 0);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2].text, "ef12");
  m2::tpl_span(t, ViewsOf({"12", "13"}), 0);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_FALSE(t[3].lit);
  EXPECT_EQ(t[3].slot.fmt.type, 0);
  m2::tpl_span(t, ViewsOf({"", ""}), 0);
  EXPECT_EQ(t.size(), 4u);
  m2::tpl_span(t, ViewsOf({"a", "b"}), 3);
  EXPECT_EQ(t[4].slot.fmt.type, 2);
  EXPECT_EQ(t[4].slot.fmt.width, 3);
  // With no samples at all there is neither a literal nor a slot to add, so the call throws,
  // unlike infer_fmt, which answers with the text format.
  EXPECT_THROW(m2::tpl_span(t, Views{}, 0), std::runtime_error);

  const tv::Cls c = m2::tpl_cls(t);
  EXPECT_TRUE(c.named);
  EXPECT_FALSE(c.runs);
  EXPECT_EQ(c.origin, -1);
  EXPECT_EQ(c.parts, t);
  // Positions of the slots within t; parts 0 and 2 are the literals abcd and ef12.
  EXPECT_EQ(c.slot_parts, (mcvec<int>{1, 3, 4}));
  EXPECT_EQ(c.nslots, 3);
  EXPECT_TRUE(c.lat_kinds.empty());
  EXPECT_TRUE(c.steps.empty());
  EXPECT_TRUE(c.name.empty());
  mcvec<tv::Part> lits;
  m2::tpl_lit(lits, "x");
  EXPECT_EQ(m2::tpl_cls(lits).nslots, 0);
  EXPECT_TRUE(m2::tpl_cls(lits).slot_parts.empty());

  m2::dtx::TplInfo info;
  info.set(t);
  EXPECT_EQ(info.parts, t);
  EXPECT_EQ(info.cls, c);
  // Each of these lists has one entry more than the template has slots.
  EXPECT_EQ(info.cells.size(), 4u);
  EXPECT_EQ(info.tokens.size(), 4u);
  EXPECT_EQ(info.exc_texts.size(), 4u);
  // The class splits lines as its template says.
  const std::string line = "abcd7ef1214xyz";
  EXPECT_TRUE(tv::parse_row(info.cls, line.data(), line.size(), info.cells, info.tokens, info.exc_texts));
  EXPECT_EQ(info.cells[0].value, 7);
  EXPECT_EQ(info.cells[1].value, 14);
  EXPECT_EQ(info.tokens[2], "xyz");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
