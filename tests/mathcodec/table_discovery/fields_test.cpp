#include "coders/mathcodec/table_discovery/fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coders/mathcodec/discovery/driver.h"
#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/fields.h"
#include "tests/support/cancel_run.h"
#include "tests/support/records_sample.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace m2 = mc::m2;
namespace dtx = mc::m2::dtx;
using kavtest::RecordForm;
using kavtest::RecordLine;
using kavtest::RecordRun;
using kavtest::RecordShape;
using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::u8;

// Fields discovery of a whole segment on a clean thread; the program stays
// empty when it declines.
bool Discover(const std::string& s, m2::Prog& prog) {
  mc::ResetState();
  const bool found = dtx::discover_fields_impl(U(s), s.size(), prog, false);
  EXPECT_EQ(found, !prog.empty());
  mc::ResetState();
  return found;
}

// The fields region a discovery made.
const m2::FF& FieldsOf(const m2::Prog& prog) {
  for (const m2::Region& r : prog) {
    if (r.kind == 11) return static_cast<const m2::FF&>(*r.prog);
  }
  ADD_FAILURE() << "no fields region";
  static const m2::FF none;
  return none;
}

// Codes the text with the math codec and decodes it; the kinds of the
// block's regions, or "" when the bytes did not come back.
std::string RoundTrip(const std::string& text) {
  EXPECT_GT(text.size(), 16384u) << "a smaller block stays raw";
  std::vector<u8> payload;
  mkav::mathcodec::EncodeReport report;
  EXPECT_TRUE(mkav::mathcodec::Encode(U(text), text.size(), {}, payload, &report, {})) << report.error << report.log;
  std::vector<u8> back(text.size());
  if (!mkav::mathcodec::Decode(payload.data(), payload.size(), back.data(), back.size())) return "";
  return std::string(back.begin(), back.end()) == text ? report.kinds : "";
}

// `n` JSON records of a few shapes, one a line.
std::string JsonRun(u64 n) {
  RecordShape shape;
  shape.rows = n;
  return RecordRun(shape);
}

TEST(McFieldsDisc, RunNeedsSixtyFourRecordsCoveringNineTenths) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    int mode;
  } cases[] = {
      {"63 records", JsonRun(63), false, 0},
      {"64 records", JsonRun(64), true, 1},
      {"64 records, no final line feed", JsonRun(64).substr(0, JsonRun(64).size() - 1), true, 0},
      {"64 records after an eighth of other text", std::string(JsonRun(64).size() / 8, 'x') + JsonRun(64), false, 0},
      {"64 records after less than a tenth", std::string(JsonRun(64).size() / 10, 'x') + JsonRun(64), true, 1},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    dtx::FieldRun run;
    ASSERT_EQ(dtx::find_field_run(U(c.text), c.text.size(), run), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(run.mode, c.mode) << c.name;
    EXPECT_EQ(run.recs.size(), 64u) << c.name;
    EXPECT_EQ(run.end, c.text.size()) << c.name;
    EXPECT_EQ(run.sep, "\n") << c.name;
  }
}

// The records of JsonRun(n) joined by `sep` instead of line feeds.
std::string Joined(u64 n, const std::string& sep) {
  const std::string lines = JsonRun(n);
  std::string s;
  for (const char c : lines) s += c == '\n' ? sep : std::string(1, c);
  return s;
}

TEST(McFieldsDisc, RunStartAndSeparator) {
  const std::string body = JsonRun(100);
  const std::string first = "{\"id\": 1, \"x\": 2}";
  struct Case {
    const char* name;
    std::string text;
    u64 start;
    std::string sep;
  } cases[] = {
      // Eight blanks are a separator; after nine the run starts at the
      // next record.
      {"eight blanks", Joined(100, std::string(8, ' ')), 0, std::string(8, ' ')},
      {"nine blanks", first + std::string(9, ' ') + body, first.size() + 9, "\n"},
      {"comma and line feed", Joined(100, ",\n"), 0, ",\n"},
      {"tab", Joined(100, "\t"), 0, "\t"},
  };
  for (const Case& c : cases) {
    dtx::FieldRun run;
    ASSERT_TRUE(dtx::find_field_run(U(c.text), c.text.size(), run)) << c.name;
    EXPECT_EQ(run.start, c.start) << c.name;
    EXPECT_EQ(run.sep, c.sep) << c.name;
  }
  // The first record must begin within 64 KiB.
  const std::string late = std::string(65536, '.') + body;
  dtx::FieldRun run;
  EXPECT_FALSE(dtx::find_field_run(U(late), late.size(), run));
}

TEST(McFieldsDisc, TouchingRecordsHaveAnEmptySeparator) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += RecordLine(RecordForm::kAttributes, {{"n", std::to_string(i)}, {"v", std::to_string(i * 7 % 13)}});
    if (i % 3 == 0) text += RecordLine(RecordForm::kAttributes, {{"n", std::to_string(i)}});
  }
  dtx::FieldRun run;
  ASSERT_TRUE(dtx::find_field_run(U(text), text.size(), run));
  EXPECT_EQ(run.sep, "");
  EXPECT_EQ(run.mode, 1);
  EXPECT_EQ(run.end, text.size());
  m2::Prog prog;
  ASSERT_TRUE(Discover(text, prog));
  EXPECT_EQ(RoundTrip(text), "fields");
}

TEST(McFieldsDisc, GapsModeTakesCommentsBetweenRecords) {
  RecordShape shape;
  shape.form = RecordForm::kChildren;
  shape.comments = true;
  shape.tail = "</rows>\n";
  const std::string text = RecordRun(shape);
  dtx::FieldRun run;
  ASSERT_TRUE(dtx::find_field_run(U(text), text.size(), run));
  EXPECT_EQ(run.mode, 2);
  EXPECT_EQ(run.recs.size(), shape.rows);
  EXPECT_EQ(run.end, text.size());
  EXPECT_EQ(run.gaps.back(), "\n</rows>\n");
}

TEST(McFieldsDisc, TemplateGate) {
  const auto ids = [](u64 n, u64 same) {
    mcvec<i64> v(n, 0);
    for (u64 i = same; i < n; ++i) v[i] = 1 + static_cast<i64>(i % 2);
    return v;
  };
  struct Case {
    const char* name;
    mcvec<i64> ids;
    u64 templates;
    bool vary;
  } cases[] = {
      {"one template", mcvec<i64>(100, 0), 1, false},
      {"95 of 100 share one", ids(100, 95), 3, false},
      {"94 of 100 share one", ids(100, 94), 3, true},
  };
  for (const Case& c : cases) EXPECT_EQ(dtx::templates_vary(c.ids, c.templates), c.vary) << c.name;

  // Every record with the same members: no fields region.
  std::string same;
  for (int i = 0; i < 500; ++i) {
    same += RecordLine(RecordForm::kJson, {{"id", std::to_string(i)}, {"v", std::to_string(i * i % 97)}}) + "\n";
  }
  m2::Prog prog;
  EXPECT_FALSE(Discover(same, prog));
}

// Records built from (key, value text, quoted) members with a given member
// separator.
std::string Obj(const std::vector<std::vector<std::string>>& members, const std::string& sep = ", ") {
  std::string s = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) s += sep;
    s += "\"" + members[i][0] + "\": " + (members[i].size() > 2 ? "\"" + members[i][1] + "\"" : members[i][1]);
  }
  return s + "}";
}

TEST(McFieldsDisc, FieldsColumnsAndConstants) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(i * 37 % 1000);
    // "v" is quoted in every third record; "t" twice in every record;
    // "c" always the same; "w" only in odd records.
    std::vector<std::vector<std::string>> m = {{"v", n}, {"t", std::to_string(i)}, {"t", std::to_string(i * 3)},
                                               {"c", "k", "q"}};
    if (i % 3 == 0) m[0].push_back("q");
    if (i % 2 == 1) m.push_back({"w", std::to_string(i % 7)});
    text += Obj(m) + "\n";
  }
  m2::Prog prog;
  ASSERT_TRUE(Discover(text, prog));
  ASSERT_EQ(prog.size(), 1u);
  const m2::FF& ff = FieldsOf(prog);
  const auto field = [&](const std::string& open, int occurrence) -> const m2::FFld& {
    int seen = 0;
    for (const m2::FFld& f : ff.fields) {
      if (f.name == open && seen++ == occurrence) return f;
    }
    ADD_FAILURE() << open;
    return ff.fields.front();
  };
  // Quoted and bare values of "v": two fields, one column.
  const m2::FFld& bare = field("\"v\": ", 0);
  const m2::FFld& quoted = field("\"v\": \"", 0);
  EXPECT_EQ(quoted.close, "\"");
  EXPECT_FALSE(bare.is_const);
  EXPECT_EQ(bare.col_cls, quoted.col_cls);
  EXPECT_EQ(bare.col_slot, quoted.col_slot);
  // "t" twice: two fields, two columns of one class.
  const m2::FFld& t0 = field("\"t\": ", 0);
  const m2::FFld& t1 = field("\"t\": ", 1);
  EXPECT_EQ(t0.col_cls, t1.col_cls);
  EXPECT_NE(t0.col_slot, t1.col_slot);
  // "c" is constant and takes no slot; "w" has a class of its own.
  const m2::FFld& c = field("\"c\": \"", 0);
  EXPECT_TRUE(c.is_const);
  EXPECT_EQ(c.text, "k");
  const m2::FFld& w = field("\"w\": ", 0);
  EXPECT_NE(w.col_cls, t0.col_cls);
  ASSERT_EQ(ff.frame.classes.size(), 3u);
  EXPECT_EQ(ff.frame.classes[0].name, "L0");
  EXPECT_EQ(ff.frame.classes[1].nslots, 3);  // v, t, t
  EXPECT_EQ(ff.frame.classes[2].nslots, 1);  // w
  EXPECT_EQ(ff.frame.classes[0].nslots, 1);
  EXPECT_EQ(ff.frame.order.front(), 0);
  EXPECT_EQ(ff.nrec, 600u);
  EXPECT_EQ(RoundTrip(text), "fields");
}

TEST(McFieldsDisc, SpacingMakesTemplatesAndWrappers) {
  std::string text;
  for (int i = 0; i < 1200; ++i) {
    const std::vector<std::vector<std::string>> m = {{"a", std::to_string(i)}, {"b", std::to_string(i % 9)}};
    std::string rec = Obj(m, i % 2 == 0 ? ", " : ",");
    if (i % 5 == 1) rec = "{ " + rec.substr(1);
    text += rec + "\n";
  }
  m2::Prog prog;
  ASSERT_TRUE(Discover(text, prog));
  const m2::FF& ff = FieldsOf(prog);
  ASSERT_EQ(ff.wraps.size(), 2u);
  EXPECT_EQ(ff.wraps[0].open, "{");
  EXPECT_EQ(ff.wraps[1].open, "{ ");
  // Two separators times two wrappers, all over the same two fields.
  ASSERT_EQ(ff.tpls.size(), 4u);
  EXPECT_EQ(ff.tpls[0].name, ", ");
  EXPECT_EQ(ff.tpls[1].name, ",");
  EXPECT_EQ(ff.fields.size(), 2u);
  EXPECT_EQ(RoundTrip(text), "fields");
}

TEST(McFieldsDisc, ElementWrappersAndFieldsAreNamed) {
  RecordShape shape;
  shape.form = RecordForm::kChildren;
  const std::string text = RecordRun(shape);
  m2::Prog prog;
  ASSERT_TRUE(Discover(text, prog));
  const m2::FF& ff = FieldsOf(prog);
  ASSERT_EQ(ff.wraps.size(), 1u);
  EXPECT_EQ(ff.wraps[0].kind, 0);
  EXPECT_EQ(ff.wraps[0].open, "row");
  ASSERT_FALSE(ff.fields.empty());
  EXPECT_EQ(ff.fields[0].kind, 0);
  EXPECT_EQ(ff.fields[0].name, "id");
}

TEST(McFieldsDisc, LayoutLimits) {
  struct Case {
    u64 records;
    u64 classes;
    u64 len;
    bool fits;
  } cases[] = {
      {50, 3, 100, true},
      {51, 3, 100, false},
      {u64{1} << 40, 1, 100, false},
      {u64{1} << 20, 1000, u64{1} << 21, false},
      {1000, 10, 1u << 20, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m2::fields_layout_fits(c.records, c.classes, c.len), c.fits) << c.records << " " << c.classes;
  }
}

// Records of the three forms, with text around the run and in gaps mode,
// become fields regions with raw neighbours and come back byte for byte.
TEST(McFieldsDisc, GeneratedRecordsRoundTrip) {
  struct Case {
    const char* name;
    RecordForm form;
    std::string head;
    std::string tail;
    bool comments;
    std::vector<int> kinds;
  } cases[] = {
      {"json", RecordForm::kJson, "", "", false, {11}},
      {"json around", RecordForm::kJson, "[export 7]\n", "done\n", false, {0, 11, 0}},
      {"children around", RecordForm::kChildren, "<?xml version=\"1.0\"?>\n<rows>\n", "</rows>\n", false, {0, 11, 0}},
      {"attributes", RecordForm::kAttributes, "<rows>\n", "</rows>", false, {0, 11, 0}},
      {"children with comments", RecordForm::kChildren, "<rows>\n", "</rows>\n", true, {0, 11}},
      {"json with comments", RecordForm::kJson, "", "", true, {11}},
  };
  for (const Case& c : cases) {
    RecordShape shape;
    shape.form = c.form;
    shape.head = c.head;
    shape.tail = c.tail;
    shape.comments = c.comments;
    shape.rows = 800;
    const std::string text = RecordRun(shape);
    ASSERT_GT(text.size(), 16384u) << c.name;
    mc::ResetState();
    const m2::Prog prog = m2::discover(U(text), text.size());
    mc::ResetState();
    std::vector<int> kinds;
    u64 total = 0;
    for (const m2::Region& r : prog) {
      kinds.push_back(r.kind);
      total += r.len;
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
    EXPECT_EQ(total, text.size()) << c.name;
    if (!c.head.empty()) { EXPECT_EQ(prog.front().len, c.head.size()) << c.name; }
    if (kinds.size() == 3) { EXPECT_EQ(prog.back().len, c.tail.size()) << c.name; }
    const std::string expected = c.kinds.size() == 3 ? "raw+fields+raw" : c.kinds.size() == 2 ? "raw+fields" : "fields";
    EXPECT_EQ(RoundTrip(text), expected) << c.name;
  }
}

TEST(McFieldsDisc, SwitchedOff) {
  const std::string text = JsonRun(400);
  m2::Prog prog;
  dtx::set_fields_discovery(false);
  EXPECT_FALSE(Discover(text, prog));
  dtx::set_fields_discovery(true);
  EXPECT_TRUE(Discover(text, prog));
}

// Forms that fail late (unclosed keys and tags, near-records) all over a
// large segment: the run finder gives up in time linear in the segment. A
// finder that scanned on from every failed start would take hours of
// processor time here; two minutes of it only guard against that, whatever
// the machine's speed or load.
TEST(McFieldsDisc, NearRecordsFailFast) {
  std::string near;
  const std::string pieces[] = {"{\"key\": 12, \"other\": \"x", "<row><a>1</a><b>2</b>", "<row a=\"1\" b=\"2\" ",
                                "{\"k\": 1, \"k2\": 2 ", "{\"unclosed key: 5, ", "<r><a>7</a><b>8</c></r>"};
  for (u64 i = 0; near.size() < (u64{4} << 20); ++i) {
    near += pieces[i % 6] + std::string(i % 3, ' ') + "\n";
    // Now and then a true record, so that the gap scan keeps finding some.
    if (i % 200 == 0) near += Obj({{"id", std::to_string(i)}}) + "\n";
  }
  // Without a first pair the start search fails; with one, the gap scan.
  for (const std::string& head : {std::string(), Obj({{"id", "1"}}) + "\n" + Obj({{"id", "2"}}) + "\n"}) {
    const std::string text = head + near;
    const double start = kavtest::ProcessCpuSeconds();
    dtx::FieldRun run;
    EXPECT_FALSE(dtx::find_field_run(U(text), text.size(), run)) << head.size();
    EXPECT_LT(kavtest::ProcessCpuSeconds() - start, 120.0) << head.size();
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
