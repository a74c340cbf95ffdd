#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "coders/mathcodec/text_discovery/group_templates.h"
#include "coders/mathcodec/lines/lexer.h"
#include "coders/mathcodec/text_discovery/entry.h"
#include "coders/mathcodec/text_discovery/frame_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using m2::dtx::ClassEntry;
using m2::dtx::GroupPhase;
using m2::dtx::Grp;
using m2::dtx::SuccEntry;
using m2::dtx::TD;

// A state over `text` cut at '\n' (no keys).
struct Text {
  std::string text;
  TD td;
  explicit Text(std::string t) : text(std::move(t)) {
    td.lines = m2::dtx::cut_lines(reinterpret_cast<const u8*>(text.data()), text.size());
    const m2::dtx::Lines& l = td.lines;
    td.data = l.data;
    td.size = l.size;
    td.n_lines = l.count;
  }
};

Grp Group(char kind, mcvec<u32> idx, std::string text = "") {
  Grp g;
  g.first = idx.empty() ? 0 : idx[0];
  g.kind = kind;
  g.text = std::move(text);
  g.line_idx = std::move(idx);
  return g;
}

// Literal parts as their text, slots as '#' and the format type, joined
// by '|'.
std::string Describe(const mcvec<tv::Part>& parts) {
  std::string out;
  for (const tv::Part& p : parts) {
    if (!out.empty()) out += '|';
    out += p.lit ? p.text : "#" + std::to_string(p.slot.fmt.type);
  }
  return out;
}

bool Parses(const mcvec<tv::Part>& parts, const mcvec<std::string_view>& lines) {
  m2::dtx::TplInfo info;
  info.set(parts);
  for (std::string_view s : lines) {
    if (!tv::parse_row(info.cls, s.data(), s.size(), info.cells, info.tokens, info.exc_texts)) return false;
  }
  return true;
}

TEST(McGtpl, SamplePositions) {
  struct Case {
    u64 count;
    bool first_try;
    bool sampled;
    u64 size;
    u64 step;  // between the positions from 200 on
    u64 last;
  } cases[] = {
      {1200, true, false, 1200, 1, 1199},  // not above the limit
      {1201, true, true, 1200, 1, 1199},   // the last line left out
      {2199, true, true, 1200, 1, 1199},   // 1999 past the head: still step 1
      {2200, true, true, 1200, 2, 2198},
      {3000, true, true, 1200, 2, 2198},
      {3000, false, false, 3000, 1, 2999},  // a retry reads every line
      {5, true, false, 5, 1, 4},
  };
  for (const Case& c : cases) {
    mcvec<u64> pos = {77};
    EXPECT_EQ(m2::dtx::sample_rows(c.count, c.first_try, pos), c.sampled) << c.count;
    ASSERT_EQ(pos.size(), c.size) << c.count;
    const u64 head = c.sampled ? 200 : c.count;
    for (u64 i = 0; i < head; ++i) ASSERT_EQ(pos[i], i) << c.count;
    for (u64 i = head; i < pos.size(); ++i) ASSERT_EQ(pos[i], 200 + (i - 200) * c.step) << c.count;
    EXPECT_EQ(pos.back(), c.last) << c.count;
  }
}

TEST(McGtpl, SuccessorRule) {
  struct Case {
    u64 n, f, m;
    bool ok;
  } cases[] = {
      {10, 6, 1, true},    // 60 % ungrouped, no group
      {10, 5, 1, true},    // exactly half
      {10, 4, 1, false},   // below half
      {20, 19, 19, false},  // 95 % in one (non-exact) group
      {20, 19, 17, true},   // 85 %
      {10, 10, 9, false},   // exactly 90 % is too many
  };
  for (const Case& c : cases) EXPECT_EQ(m2::dtx::succ_rule(c.n, c.f, c.m), c.ok) << c.n << " " << c.f << " " << c.m;
}

// Ten exact header lines "H", each followed by one line; `kinds` says for
// each follower: '-' no group, 'g' one non-exact group, 'x' an exact group.
struct Followers {
  Text t;
  mcvec<Grp> groups;
  explicit Followers(const std::string& kinds) : t(Build(kinds.size())) {
    mcvec<u32> heads, in_g, in_x;
    for (u32 k = 0; k < kinds.size(); ++k) {
      heads.push_back(2 * k);
      if (kinds[k] == 'g') in_g.push_back(2 * k + 1);
      if (kinds[k] == 'x') in_x.push_back(2 * k + 1);
    }
    groups.push_back(Group('x', heads, "H"));
    if (!in_g.empty()) groups.push_back(Group('d', in_g));
    if (!in_x.empty()) groups.push_back(Group('x', in_x, "f"));
  }
  static std::string Build(size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += "H\nf" + std::to_string(k) + "\n";
    return s;
  }
};

TEST(McGtpl, SuccessorEntries) {
  struct Case {
    std::string kinds;
    u64 min_support;
    bool entry;
  } cases[] = {
      {"------gggg", 2, true},           // 60 % ungrouped, the group holds 40 %
      {"-ggggggggggggggggggg", 2, false},  // 95 % in one non-exact group
      {"gggggggggg", 2, false},          // one group holds them all
      {"----xxxxxx", 2, false},          // most follow into an exact group
      {"--", 3, false},                  // too few followers
      {"--", 2, true},
  };
  for (const Case& c : cases) {
    Followers fw(c.kinds);
    fw.t.td.min_support = c.min_support;
    mcvec<SuccEntry> out = {SuccEntry{"stale", {}}};
    m2::dtx::find_successors(fw.t.td, fw.groups, out);
    ASSERT_EQ(out.size(), c.entry ? 1u : 0u) << c.kinds;
    if (!c.entry) continue;
    EXPECT_EQ(out[0].text, "H");
    mcvec<u32> want;
    for (u32 k = 0; k < c.kinds.size(); ++k) want.push_back(2 * k + 1);
    EXPECT_EQ(out[0].line_idx, want);
  }
}

TEST(McGtpl, SuccessorListsInOrderOfFirstFollower) {
  // "B" lines follow "A" lines but the first follower of B comes first.
  Text t("B\n1x\nA\n2y\nB\n3z\nA\n4w\n");
  t.td.min_support = 2;
  mcvec<Grp> groups = {Group('x', {0, 4}, "B"), Group('x', {2, 6}, "A")};
  mcvec<SuccEntry> out;
  m2::dtx::find_successors(t.td, groups, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "B");
  EXPECT_EQ(out[0].line_idx, (mcvec<u32>{1, 5}));
  EXPECT_EQ(out[1].text, "A");
  EXPECT_EQ(out[1].line_idx, (mcvec<u32>{3, 7}));
}

TEST(McGtpl, DelimitedTemplateByToken) {
  TD td;
  td.delim = ',';
  const mcvec<std::string_view> samples = {"a,1,x", "a,2,y", "a,30,zz"};
  const mcvec<tv::Part> parts = m2::dtx::group_template(td, Group('d', {0, 1, 2}), samples);
  EXPECT_EQ(Describe(parts), "a,|#0|,|#2");
  EXPECT_TRUE(Parses(parts, samples));

  // Without a delimiter a padded level word is two varying tokens (the word
  // and its blanks); one text slot takes both, since a text slot ends only
  // at the literal after it.
  td.delim = -1;
  const mcvec<std::string_view> levels = {"t INFO  [w] 1", "t ERROR [w] 22", "t WARN  [w] 3", "t INFO  [w] 4"};
  const mcvec<tv::Part> joined = m2::dtx::group_template(td, Group('d', {0, 1, 2, 3}), levels);
  EXPECT_EQ(Describe(joined), "t |#2|[w] |#0");
  EXPECT_TRUE(Parses(joined, levels));
}

TEST(McGtpl, RaggedDelimitedGroupFails) {
  TD td;
  td.delim = ',';
  const mcvec<std::string_view> samples = {"a,1", "a,2", "a,3,"};
  try {
    m2::dtx::group_template(td, Group('d', {0, 1, 2}), samples);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ragged delimited group");
  }
}

TEST(McGtpl, MarkupTemplateAlongTheSkeleton) {
  const mcvec<std::string_view> samples = {"{\"k\": \"v\", \"n\": 12}", "{\"k\": \"w\", \"n\": 7}",
                                           "{\"k\": \"v\", \"n\": 12}", "{\"k\": \"same\", \"n\": 7}"};
  std::string skel;
  ASSERT_TRUE(m2::dtx::lex_line(reinterpret_cast<const u8*>(samples[0].data()), samples[0].size(), skel, nullptr));
  TD td;
  td.lexer_mode = true;
  td.keys.shape_keys = {"unused", skel};
  Grp g = Group('m', {0, 1, 2, 3});
  g.key = 1;
  const mcvec<tv::Part> parts = m2::dtx::group_template(td, g, samples);
  EXPECT_EQ(Describe(parts), "{\"k\": \"|#2|\", \"n\": |#0|}");
  EXPECT_TRUE(Parses(parts, samples));

  // A value that is the same in every sample stays literal text.
  const mcvec<std::string_view> fixed = {"{\"k\": \"v\", \"n\": 1}", "{\"k\": \"v\", \"n\": 2}"};
  EXPECT_EQ(Describe(m2::dtx::group_template(td, g, fixed)), "{\"k\": \"v\", \"n\": |#0|}");
}

TEST(McGtpl, ReadableTemplates) {
  struct Case {
    int width;
    int decimals;
    bool ok;
  } cases[] = {
      {0, 0, true}, {64, 0, true}, {65, 0, false}, {192, 0, false}, {0, 18, true}, {0, 19, false},
  };
  for (const Case& c : cases) {
    mcvec<tv::Part> parts;
    m2::tpl_lit(parts, "id=");
    tv::Fmt f;
    f.type = 2;
    f.width = c.width;
    f.decimals = c.decimals;
    m2::tpl_slot(parts, f);
    EXPECT_EQ(m2::dtx::template_readable(parts), c.ok) << c.width << " " << c.decimals;
  }
  mcvec<tv::Part> lit;
  m2::tpl_lit(lit, std::string(300, 'x'));  // long literals are no slot
  EXPECT_TRUE(m2::dtx::template_readable(lit));
}

// A phase with one templated group of `big` lines taking "n=<int>" lines.
GroupPhase PhaseWith(u32 big, char kind) {
  GroupPhase ph;
  mcvec<u32> idx;
  for (u32 i = 0; i < big; ++i) idx.push_back(i);
  ph.groups.push_back(Group(kind, idx, kind == 'x' ? "n=1" : ""));
  mcvec<tv::Part> parts;
  m2::tpl_lit(parts, "n=");
  m2::tpl_slot(parts, tv::Fmt{});
  ph.tpl[0].set(parts);
  ph.templated.push_back(0);
  return ph;
}

TEST(McGtpl, AliasOnlyToMuchLargerGroups) {
  const std::string line = "n=5";
  struct Case {
    u32 big;
    char kind;
    u64 samples;
    bool alias;
  } cases[] = {
      {150, 'd', 50, false},  // 200 lines needed
      {200, 'd', 50, true},
      {148, 'd', 37, true},
      {1000, 'x', 3, false},  // exact groups serve no other group
  };
  for (const Case& c : cases) {
    GroupPhase ph = PhaseWith(c.big, c.kind);
    const mcvec<std::string_view> samples(c.samples, std::string_view(line));
    u64 h = 99;
    EXPECT_EQ(m2::dtx::alias_target(ph, samples, h), c.alias) << c.big << " " << c.samples;
    if (c.alias) {
      EXPECT_EQ(h, 0u);
    }
  }
  // Every sample must parse.
  GroupPhase ph = PhaseWith(400, 'd');
  const mcvec<std::string_view> mixed = {"n=5", "n=x5"};
  u64 h = 99;
  EXPECT_FALSE(m2::dtx::alias_target(ph, mixed, h));
}

TEST(McRunRules, ClassesNumberedByFirstLine) {
  GroupPhase ph;
  ph.groups = {Group('x', {0, 9}, "hdr"), Group('d', {5, 6, 7, 8, 10, 11, 12}), Group('c', {13, 14})};
  ph.templated = {1, 0, 2};  // largest first
  ph.succ = {SuccEntry{"hdr", {1, 2, 3}}};
  const mcvec<ClassEntry> e = m2::dtx::class_entries(ph);
  ASSERT_EQ(e.size(), 4u);
  // The successor's first line (1) comes before the large group's (5).
  EXPECT_EQ(e[0].kind, 0);
  EXPECT_EQ(e[0].group, 0u);
  EXPECT_EQ(e[1].kind, 1);
  EXPECT_EQ(e[1].succ, 0u);
  EXPECT_EQ(e[1].first, 1u);
  EXPECT_EQ(e[2].group, 1u);
  EXPECT_EQ(e[3].group, 2u);
}

TEST(McRunRules, ClassNames) {
  EXPECT_EQ(m2::dtx::class_name(0, 10), "L0");
  EXPECT_EQ(m2::dtx::class_name(9, 10), "L9");
  EXPECT_EQ(m2::dtx::class_name(10, 10), "misc");
  EXPECT_EQ(m2::dtx::class_name(0, 0), "misc");
  EXPECT_EQ(m2::dtx::class_name(12, 13), "L12");
}

TEST(McRunRules, SampleMissedOnlyByNonExactLines) {
  const mcvec<Grp> groups = {Group('x', {0, 2}, "h"), Group('d', {1, 3})};
  const int misc = 2;
  EXPECT_FALSE(m2::dtx::sample_missed(groups, {0, 1, 0, 1, misc}, misc));  // an ungrouped line
  EXPECT_FALSE(m2::dtx::sample_missed(groups, {misc, 1, 0, 1, 1}, misc));  // an exact line
  EXPECT_TRUE(m2::dtx::sample_missed(groups, {0, 1, 0, misc, 1}, misc));
}

TEST(McRunRules, MiscShare) {
  struct Case {
    u64 size, tail, misc;
    bool rejected;
  } cases[] = {
      {10000, 10000, 1001, true},
      {10000, 10000, 1000, false},
      {10000, 9500, 501, true},  // the tail counts with the misc lines
      {10000, 9500, 500, false},
      {10000, 8999, 0, true},
      {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m2::dtx::misc_share_rejected(c.size, c.tail, c.misc), c.rejected) << c.size << " " << c.tail << " " << c.misc;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
