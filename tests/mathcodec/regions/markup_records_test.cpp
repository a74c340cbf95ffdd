#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coders/mathcodec/regions/markup_records.h"
#include "tests/mathcodec/text_bytes.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mctest::U;

// A record's pieces as one text: open, each member as [prefix|value|suffix]
// with the separator shown once as {sep}, then close.
std::string Pieces(const m2::PRec& r) {
  std::string s(r.open);
  s += "{" + std::string(r.sep) + "}";
  for (const m2::PItem& it : r.items) {
    s += "[" + std::string(it.prefix) + "|" + std::string(it.value) + "|" + std::string(it.suffix) + "]";
  }
  return s + std::string(r.close);
}

// Every form and every way a record fails, with what the parser reports:
// the pieces of a record, or "-" for a failure.
TEST(McFieldsRec, ParsesTheThreeRecordForms) {
  struct Case {
    std::string text;
    std::string pieces;
    u64 end;
  } cases[] = {
      // Elements with children.
      {"<r><a>1</a><b></b></r>", "<r>{}[<a>|1|</a>][<b>||</b>]</r>", 22},
      {"<r></r> tail", "<r>{}</r>", 7},
      {"<r>\n<a>1</a></r>", "-", 0},
      {"<r><a>1</a> <b>2</b></r>", "-", 0},
      {"<r><a>1</a>\n<b>2</b></r>", "-", 0},
      {"<r><a x=\"1\">1</a></r>", "-", 0},
      {"<1r><a>1</a></1r>", "-", 0},
      {"<r><1a>x&gt;y</1a></r>", "<r>{}[<1a>|x&gt;y|</1a>]</r>", 22},
      {"<r><a>1</b></r>", "-", 0},
      {"<r><a><b>1</b></a></r>", "-", 0},
      {"<r><a>1</a></rr>", "-", 0},
      {"<r><a>1</a></r", "-", 0},
      {"<r", "-", 0},
      {"<_x.y-z:w></_x.y-z:w>", "<_x.y-z:w>{}</_x.y-z:w>", 21},
      // Elements with attributes.
      {"<r a=\"1\" b=\"x>y\"/>", "<r{}[ a=\"|1|\"][ b=\"|x>y|\"]/>", 18},
      {"<r a=\"1\" />", "-", 0},
      {"<r/>", "-", 0},
      {"<r />", "-", 0},
      {"<r a=\"<\"/>", "-", 0},
      {"<r a=\"1\"  b=\"2\"/>", "-", 0},
      {"<r a='1'/>", "-", 0},
      {"<r a=\"1\"/", "-", 0},
      {"<r a=\"\"/>", "<r{}[ a=\"||\"]/>", 9},
      // Brace records.
      {"{}", "{{}}", 2},
      {"{  }", "{  {}}", 4},
      {"{\"a\": 1, \"b\": \"x\"}", "{{, }[\"a\": |1|][\"b\": \"|x|\"]}", 18},
      {"{ \"a\":1 }", "{ {}[\"a\":|1|] }", 9},
      {"{\"a\": 1, \"b\": 2,\"c\": 3}", "-", 0},
      {"{\"a\": [1]}", "-", 0},
      {"{\"a\": {\"b\": 1}}", "-", 0},
      {"{\"a\": \"x\ny\"}", "-", 0},
      {"{\"a\": \"x\\\"y\"}", "{{}[\"a\": \"|x\\\"y|\"]}", 13},
      {"{\"k\\\"q\" :\t-1.5e3}", "{{}[\"k\\\"q\" :\t|-1.5e3|]}", 17},
      {"{\"a\": \xc3\xa9t\xc3\xa9}", "{{}[\"a\": |\xc3\xa9t\xc3\xa9|]}", 12},
      {"{\"a\": }", "-", 0},
      {"{\"a\" 1}", "-", 0},
      {"{a: 1}", "-", 0},
      {"{\"a\": 1 \"b\": 2}", "-", 0},
      {"{\"a\": 1", "-", 0},
      {"{\"a\": 1,", "-", 0},
      {"{", "-", 0},
      {"x<r></r>", "-", 0},
      {"", "-", 0},
  };
  for (const Case& c : cases) {
    m2::PRec rec;
    rec.items.push_back({});  // cleared on entry
    u64 pos = 0;
    const bool ok = m2::parse_rec(U(c.text), c.text.size(), pos, rec);
    EXPECT_EQ(ok ? Pieces(rec) : "-", c.pieces) << c.text;
    EXPECT_EQ(pos, c.end) << c.text;
    if (ok) {
      // The pieces spell the record's bytes exactly.
      std::string spelled(rec.open);
      for (size_t i = 0; i < rec.items.size(); ++i) {
        if (i > 0) spelled += rec.sep;
        const m2::PItem& it = rec.items[i];
        spelled += std::string(it.prefix) + std::string(it.value) + std::string(it.suffix);
      }
      spelled += rec.close;
      EXPECT_EQ(spelled, c.text.substr(0, c.end)) << c.text;
    }
  }
}

// The parser starts where told and reads nothing at or past `n`.
TEST(McFieldsRec, ParsesAtAPositionWithinItsEnd) {
  const std::string text = "xx<r a=\"1\"/>";
  m2::PRec rec;
  u64 pos = 2;
  EXPECT_TRUE(m2::parse_rec(U(text), text.size(), pos, rec));
  EXPECT_EQ(pos, text.size());
  for (u64 n = 2; n < text.size(); ++n) {
    pos = 2;
    EXPECT_FALSE(m2::parse_rec(U(text), n, pos, rec)) << n;
    EXPECT_EQ(pos, 2u);
  }
  pos = text.size();
  EXPECT_FALSE(m2::parse_rec(U(text), text.size(), pos, rec));
}

std::vector<std::string> Texts(const mcvec<std::string_view>& v) { return {v.begin(), v.end()}; }

TEST(McFieldsRec, CutsRegionsIntoRecordsAndGaps) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> gaps;
  } cases[] = {
      {"<r a=\"1\"/>\n<r a=\"2\"/>", true, {"\n", ""}},
      {"{\"a\":1}", true, {""}},
      {"{\"a\":1} trailing", true, {" trailing"}},
      // Failed attempts do not skip ahead: the "{" inside the comment fails
      // and the record right after it is found.
      {"{\"a\":1}<!-- x { < --><r a=\"2\"/><b>", true, {"<!-- x { < -->", "<b>"}},
      {"{\"a\":1}{{\"b\":2}", true, {"{", ""}},
      {" {\"a\":1}", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    mcvec<m2::PRec> recs;
    mcvec<std::string_view> gaps;
    gaps.push_back("stale");
    EXPECT_EQ(m2::parse_region_gaps(U(c.text), c.text.size(), recs, gaps, 4, 0), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(Texts(gaps), c.gaps) << c.text;
    EXPECT_EQ(recs.size(), gaps.size()) << c.text;
  }
}

// Past 256 KiB the cut is refused once records fall below the share; a
// dense run of the same size passes, and a share of 0 never refuses.
TEST(McFieldsRec, DensityTestRefusesSparseRuns) {
  const std::string rec = "{\"a\":1}";
  std::string sparse, dense;
  while (sparse.size() < 0x50000) {
    sparse += rec + std::string(10, ' ');
    dense += rec + "\n";
  }
  mcvec<m2::PRec> recs;
  mcvec<std::string_view> gaps;
  EXPECT_FALSE(m2::parse_region_gaps(U(sparse), sparse.size(), recs, gaps, 0, 0.85));
  EXPECT_TRUE(m2::parse_region_gaps(U(sparse), sparse.size(), recs, gaps, 0, 0));
  EXPECT_TRUE(m2::parse_region_gaps(U(dense), dense.size(), recs, gaps, 0, 0.85));
  EXPECT_EQ(recs.size(), dense.size() / (rec.size() + 1));
}

// Near-records that fail only at the end of the data: every "{" starts an
// attempt that would scan to the end. The cut still finishes (a scan that
// restarted at every brace would take hours here) and finds the record
// after each run.
TEST(McFieldsRec, NearRecordsDoNotRescanTheGap) {
  const std::string unit[] = {"{\"k\":a", "{\"k\":1,\"k\":a", "<r><a>1</a>{\"k\":"};
  for (const std::string& u : unit) {
    std::string text = "{}";
    while (text.size() < (1u << 20)) text += u;
    text += " {\"z\":1}";
    mcvec<m2::PRec> recs;
    mcvec<std::string_view> gaps;
    ASSERT_TRUE(m2::parse_region_gaps(U(text), text.size(), recs, gaps, 0, 0)) << u;
    ASSERT_EQ(recs.size(), 2u) << u;
    EXPECT_EQ(recs[1].items[0].value, "1") << u;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
