#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "coders/mathcodec/text_discovery/line_groups.h"
#include "tests/mathcodec/stream_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace dtx = mc::m2::dtx;
using dtx::Grp;

// One line of a fixture: its text and the strings of its two keys.
struct Line {
  std::string text;
  std::string tok;
  std::string shape;
};

// A text cut into lines with their keys, ids in order of first appearance.
struct Text {
  std::string bytes;
  dtx::Lines lines;
  dtx::Keys keys;

  explicit Text(const mcvec<Line>& in) {
    for (const Line& l : in) bytes += l.text + "\n";
    lines.data = reinterpret_cast<const u8*>(bytes.data());
    lines.size = bytes.size();
    u64 at = 0;
    for (const Line& l : in) {
      lines.starts.push_back(at);
      lines.ends.push_back(at + l.text.size());
      at += l.text.size() + 1;
      keys.tok_id.push_back(Id(keys.tok_keys, l.tok));
      keys.shape_id.push_back(Id(keys.shape_keys, l.shape));
    }
    lines.tail = at;
    lines.count = in.size();
  }

  static int Id(mcvec<std::string>& list, const std::string& key) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == key) return static_cast<int>(i);
    }
    list.push_back(key);
    return static_cast<int>(list.size() - 1);
  }
};

// The lines of `texts`, each once per count, all under one token and one
// shape key.
mcvec<Line> Repeated(const mcvec<std::pair<std::string, int>>& texts) {
  mcvec<Line> out;
  for (const auto& [t, n] : texts) {
    for (int i = 0; i < n; ++i) out.push_back({t, "t", "s"});
  }
  return out;
}

mcvec<u32> Iota(u32 n) {
  mcvec<u32> out;
  for (u32 i = 0; i < n; ++i) out.push_back(i);
  return out;
}

// A group as the tests spell it.
struct Want {
  char kind;
  int key;
  std::string text;
  mcvec<u32> lines;
};

void ExpectGroups(const mcvec<Grp>& got, const mcvec<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t g = 0; g < want.size(); ++g) {
    SCOPED_TRACE(g);
    EXPECT_EQ(got[g].kind, want[g].kind);
    EXPECT_EQ(got[g].key, want[g].key);
    EXPECT_EQ(got[g].text, want[g].text);
    EXPECT_EQ(got[g].line_idx, want[g].lines);
    EXPECT_EQ(got[g].first, want[g].lines[0]);
  }
}

TEST(McGroup, SplitExact) {
  struct Case {
    const char* name;
    mcvec<std::pair<std::string, int>> texts;
    mcvec<Want> want;
  };
  const Case cases[] = {
      // Six texts cover all lines but one, yet the seventh text keeps the
      // bucket whole under its own kind and key.
      {"seventh text",
       {{"a", 3}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}, {"f", 2}, {"g", 1}},
       {{'d', 7, "", Iota(14)}}},
      {"lone text joins no group", {{"A", 5}, {"B", 1}}, {{'x', 0, "A", Iota(5)}}},
      {"six texts", {{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}, {"f", 2}},
       {{'x', 0, "a", {0, 1}}, {'x', 0, "b", {2, 3}}, {'x', 0, "c", {4, 5}}, {'x', 0, "d", {6, 7}},
        {'x', 0, "e", {8, 9}}, {'x', 0, "f", {10, 11}}}},
      // Texts differ by length as well as by bytes; an empty line is a text.
      {"prefixes", {{"ab", 2}, {"abc", 2}, {"", 2}}, {{'x', 0, "ab", {0, 1}}, {'x', 0, "abc", {2, 3}}, {'x', 0, "", {4, 5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Text t(Repeated(c.texts));
    mcvec<Grp> out;
    dtx::split_exact(t.lines, 'd', 7, Iota(static_cast<u32>(t.lines.count)), 2, out);
    ExpectGroups(out, c.want);
  }
}

TEST(McGroup, SplitExactKeepsLineOrderAndAppends) {
  const Text t(Repeated({{"a", 1}, {"b", 1}, {"a", 1}, {"b", 1}}));
  mcvec<Grp> out(1);
  out[0].text = "earlier";
  dtx::split_exact(t.lines, 'c', 3, {3, 2, 1, 0}, 2, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "earlier");
  EXPECT_EQ(out[1].text, "b");
  EXPECT_EQ(out[1].line_idx, (mcvec<u32>{3, 1}));
  EXPECT_EQ(out[1].first, 3u);
  dtx::split_exact(t.lines, 'c', 3, {}, 2, out);
  EXPECT_EQ(out.size(), 3u);
}

// Lines of distinct texts "<prefix><i>" with the given token keys, all of
// one shape key.
mcvec<Line> Distinct(const std::string& prefix, const mcvec<std::string>& toks) {
  mcvec<Line> out;
  for (size_t i = 0; i < toks.size(); ++i) out.push_back({prefix + std::to_string(i), toks[i], "s"});
  return out;
}

TEST(McGroup, Form) {
  // Seven lines each of token keys k0..k3, interleaved, and one line of k3.
  mcvec<std::string> four;
  for (int i = 0; i < 7; ++i) {
    for (const char* k : {"k0", "k1", "k2"}) four.push_back(k);
  }
  four.push_back("k3");
  mcvec<std::string> five = four;
  five.push_back("k4");
  five.push_back("k4");

  mcvec<Line> mixed = {{"h", "th", "sh"}, {"v 1", "tv", "sv"}, {"h", "th", "sh"},
                       {"v 2", "tv", "sv"}, {"w", "tw", "sw"},  {"v 1", "tv", "sv"}};

  struct Case {
    const char* name;
    mcvec<Line> lines;
    int delim;
    bool lexer;
    u64 min_support;
    mcvec<char> skip;
    mcvec<Want> want;
  };
  mcvec<u32> every_third;
  for (u32 i = 0; i < 21; i += 3) every_third.push_back(i);
  const Case cases[] = {
      // A fifth token key sends the whole bucket back to its shape key.
      {"five token keys", Distinct("n", five), -1, false, 2, {}, {{'d', 0, "", Iota(24)}}},
      // Four keys: one group per key of enough lines; the single k3 line
      // forms none.
      {"four token keys", Distinct("n", four), -1, false, 2, {},
       {{'c', 0, "", every_third},
        {'c', 1, "", {1, 4, 7, 10, 13, 16, 19}},
        {'c', 2, "", {2, 5, 8, 11, 14, 17, 20}}}},
      {"delimited", Distinct("n", four), ';', false, 2, {}, {{'d', 0, "", Iota(22)}}},
      {"lexer", Distinct("n", four), -1, true, 2, {}, {{'m', 0, "", Iota(22)}}},
      // Exact groups of several buckets, ordered by their first line; the
      // one-line bucket forms none.
      {"by first line", mixed, -1, false, 2, {},
       {{'x', 0, "h", {0, 2}}, {'x', 0, "v 1", {1, 5}}}},
      {"skip", mixed, -1, false, 2, {0, 0, 0, 0, 0, 1}, {{'x', 0, "h", {0, 2}}}},
      {"min support", mixed, -1, false, 1, {0, 0, 0, 0, 0, 1},
       {{'x', 0, "h", {0, 2}}, {'x', 0, "v 1", {1}}, {'x', 0, "v 2", {3}}, {'x', 0, "w", {4}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Text t(c.lines);
    mcvec<Grp> out(2);
    dtx::form(t.lines, t.keys, c.delim, c.min_support, c.skip.empty() ? nullptr : &c.skip, out, c.lexer);
    ExpectGroups(out, c.want);
  }
}

mc::tv::Fmt Int(int exceptions = 0) {
  mc::tv::Fmt f;
  f.exceptions = exceptions;
  return f;
}

mc::tv::Fmt Token() {
  mc::tv::Fmt f;
  f.type = 2;
  f.align = 1;
  return f;
}

// A class template: a literal, then a slot of `f` unless it is null.
mcvec<mc::tv::Part> Tpl(const std::string& lit, const mc::tv::Fmt* f) {
  mcvec<mc::tv::Part> t;
  mc::m2::tpl_lit(t, lit);
  if (f != nullptr) mc::m2::tpl_slot(t, *f);
  return t;
}

// A discovery state over `in` with one class per template (successor
// classes by `pred`) and its columns sized for assignment.
struct State {
  Text text;
  dtx::TD td;

  State(const mcvec<Line>& in, const mcvec<mcvec<mc::tv::Part>>& tpls, const mcvec<int>& pred) : text(in) {
    td.lines = text.lines;
    td.keys = text.keys;
    td.n_lines = text.lines.count;
    td.tpl_infos.resize(tpls.size());
    td.cls_data.resize(tpls.size() + 1);
    for (size_t c = 0; c < tpls.size(); ++c) {
      td.tpl_infos[c].set(tpls[c]);
      const size_t slots = static_cast<size_t>(td.tpl_infos[c].cls.nslots);
      td.cls_data[c].num_cols.resize(slots);
      td.cls_data[c].text_cols.resize(slots);
    }
    td.pred_cls = pred;
  }
};

TEST(McGroup, Assign) {
  // Class 0 takes the exact line BEGIN, class 1 the "x=" lines right after
  // it, class 2 "v " numbers (others kept as exceptions), class 3 "name "
  // texts of any length. Line i has token key i.
  const mcvec<std::string> texts = {"BEGIN", "x=5", "v 7", "zzz", "x=6", "name bob", "v 1.5", "v 9", "name al"};
  mcvec<Line> in;
  for (size_t i = 0; i < texts.size(); ++i) in.push_back({texts[i], std::to_string(i), "s"});
  const mc::tv::Fmt num = Int();
  const mc::tv::Fmt num_exc = Int(1);
  const mc::tv::Fmt tok = Token();
  State s(in, {Tpl("BEGIN", nullptr), Tpl("x=", &num), Tpl("v ", &num_exc), Tpl("name ", &tok)}, {-1, 0, -1, -1});
  const std::unordered_map<std::string, int> exact = {{"BEGIN", 0}};
  // Lines 2 and 6 reach class 2 by their token keys, line 5 class 3; line 7
  // finds class 2 in the general list. Line 8's class takes texts of any
  // length and is no general class, so the line falls to misc.
  dtx::assign(s.td, exact, {-1, -1, 2, -1, -1, 3, 2, -1, -1}, {-1});

  const dtx::TD& td = s.td;
  // Line 4 follows a misc line: class 1 is no candidate then, and being a
  // successor class it is no general class either.
  EXPECT_EQ(td.cls_of_line, (mcvec<int>{0, 1, 2, 4, 4, 3, 2, 2, 4}));
  EXPECT_EQ(td.cls_data[0].line_idx, (mcvec<u32>{0}));
  EXPECT_EQ(td.cls_data[1].line_idx, (mcvec<u32>{1}));
  EXPECT_EQ(td.cls_data[1].num_cols[0], (mcvec<i64>{5}));
  EXPECT_EQ(td.cls_data[2].line_idx, (mcvec<u32>{2, 6, 7}));
  // The exception row repeats the value before it.
  EXPECT_EQ(td.cls_data[2].num_cols[0], (mcvec<i64>{7, 7, 9}));
  EXPECT_EQ(td.cls_data[3].line_idx, (mcvec<u32>{5}));
  EXPECT_EQ(td.cls_data[3].text_cols[0], (mcvec<std::string>{"bob"}));
  EXPECT_TRUE(td.cls_data[3].num_cols[0].empty());
  EXPECT_TRUE(td.cls_data[4].line_idx.empty());
}

TEST(McGroup, AssignOrderOfCandidates) {
  // Both classes accept "a 1": the key class comes before the general
  // list, and the general list runs in class order.
  const mc::tv::Fmt num = Int(1);
  mc::tv::Fmt one_byte = Token();
  one_byte.width = 1;
  const mcvec<Line> in = {{"a 1", "k", "s"}, {"a 1", "j", "s"}, {"a 1.5", "k", "s"}};
  State s(in, {Tpl("a ", &one_byte), Tpl("a ", &num)}, {-1, -1});
  dtx::assign(s.td, {}, {1, -1}, {-1});
  EXPECT_EQ(s.td.cls_of_line, (mcvec<int>{1, 0, 1}));
  EXPECT_EQ(s.td.cls_data[0].text_cols[0], (mcvec<std::string>{"1"}));
  EXPECT_EQ(s.td.cls_data[1].num_cols[0], (mcvec<i64>{1, 1}));

  // An exception in a column's first row stands as 0. The shape key names
  // the class when the token key names none: the only way to a class of
  // unbounded texts.
  const mc::tv::Fmt tok = Token();
  State first(mcvec<Line>{{"a 1.5", "k", "s"}, {"name zed", "k", "t"}},
              {Tpl("b ", &num), Tpl("a ", &num), Tpl("name ", &tok)}, {-1, -1, -1});
  dtx::assign(first.td, {}, {-1}, {1, 2});
  EXPECT_EQ(first.td.cls_of_line, (mcvec<int>{1, 2}));
  EXPECT_EQ(first.td.cls_data[1].num_cols[0], (mcvec<i64>{0}));
  EXPECT_EQ(first.td.cls_data[2].text_cols[0], (mcvec<std::string>{"zed"}));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
