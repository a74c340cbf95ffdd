/*
 * Checks how a text's lines, already sorted into classes, are split into records and what is then
 * derived from those records: runs, count links, kept layouts and pointer slots. Two tests fill in
 * a bare state and call the splitting steps directly, where runs are made from the records and so
 * come second. The others spell lines as short tokens, turn them into per-class columns, run the
 * whole record phase once and read the results from the same state. Classes must be registered
 * before a line names them, and their numbers follow that order, which is why expected values use
 * plain class numbers.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "coders/mathcodec/text_discovery/record_structure.h"
#include "coders/mathcodec/numerics/thread_state.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::m2::dtx::Elem;
using mc::m2::dtx::ParKey;
using mc::m2::dtx::PtrSlot;
using mc::m2::dtx::TD;
using mc::tv::Part;
using Runs = mcvec<std::pair<int, i64>>;

// A template with no slot at all, the only sort of line these tests expect to be picked as the end
// of a record.
mcvec<Part> Lit(std::string_view text) {
  mcvec<Part> t;
  mc::m2::tpl_lit(t, text);
  return t;
}

// Literal text around `slots` integer slots separated by blanks.
mcvec<Part> Ints(std::string_view before, int slots, std::string_view after = "") {
  mcvec<Part> t;
  mc::m2::tpl_lit(t, before);
  for (int s = 0; s < slots; ++s) {
    if (s > 0) mc::m2::tpl_lit(t, " ");
    mc::m2::tpl_slot(t, mc::tv::Fmt{});
  }
  mc::m2::tpl_lit(t, after);
  return t;
}

// A template whose one slot holds text (type 2). Its lines have a slot, so they cannot end
// records, and they carry no integer that could serve as a count or a pointer.
mcvec<Part> Word() {
  mcvec<Part> t;
  mc::m2::tpl_lit(t, "w ");
  mc::tv::Fmt f;
  f.type = 2;
  mc::m2::tpl_slot(t, f);
  return t;
}

// A discovery state assembled by hand: classes named by letters, and lines
// written as records of blank-separated tokens, each a class letter with
// the comma-separated values of its integer slots ("H3", "C1,10"); '?' is
// a misc line. Unlisted values are 0.
class Text {
 public:
  void Add(char name, const mcvec<Part>& parts) {
    mc::m2::dtx::TplInfo info;
    info.set(parts);
    // The class number is the position in tpl_infos, so the order of the Add calls decides ties
    // that go to the lower class.
    ids_[name] = static_cast<int>(td.tpl_infos.size());
    td.tpl_infos.push_back(info);
    td.pred_cls.push_back(-1);
  }

  // Appends the lines of `record` to those already there, `times` times over; 0 adds nothing,
  // which the case tables use to leave out a kind of record. A letter that was not added makes
  // at() throw.
  void Records(const std::string& record, int times = 1) {
    for (int i = 0; i < times; ++i) {
      std::istringstream in(record);
      std::string token;
      while (in >> token) {
        std::vector<i64> values;
        // A bare letter such as "I" leaves an empty string here, so the loop below reads nothing
        // and the value list stays empty.
        std::istringstream nums(token.substr(1));
        std::string v;
        while (std::getline(nums, v, ',')) values.push_back(std::stoll(v));
        lines_.push_back({token[0] == '?' ? -1 : ids_.at(token[0]), values});
      }
    }
  }

  // Turns the collected lines into class numbers and columns. It appends to cls_of_line without
  // clearing it, so it may run only once for each Text.
  TD& Build() {
    // Misc takes the number after the last template, hence the one extra entry in cls_data.
    const u64 misc = td.tpl_infos.size();
    td.cls_data.assign(misc + 1, {});
    for (u64 c = 0; c < misc; ++c) {
      const auto slots = static_cast<u64>(td.tpl_infos[c].cls.nslots);
      td.cls_data[c].num_cols.assign(slots, {});
      td.cls_data[c].text_cols.assign(slots, {});
    }
    for (u64 i = 0; i < lines_.size(); ++i) {
      const auto& [cls, values] = lines_[i];
      const u64 c = cls < 0 ? misc : static_cast<u64>(cls);
      td.cls_of_line.push_back(static_cast<int>(c));
      // A misc line gets its class number but no row in cls_data; it has no template whose slots
      // could be filled.
      if (c == misc) continue;
      td.cls_data[c].line_idx.push_back(static_cast<mc::u32>(i));
      const mc::tv::Cls& k = td.tpl_infos[c].cls;
      for (u64 s = 0; s < static_cast<u64>(k.nslots); ++s) {
        // slot_parts leads from the slot number to its place among the parts, where literals are
        // counted too. Each line adds one entry to one column per slot, so the columns stay as
        // long as line_idx.
        if (k.parts[static_cast<u64>(k.slot_parts[s])].slot.fmt.type == 2) {
          td.cls_data[c].text_cols[s].push_back("t");
        } else {
          td.cls_data[c].num_cols[s].push_back(s < values.size() ? values[s] : 0);
        }
      }
    }
    td.n_lines = lines_.size();
    // The tests read the chosen end class from sand->frame after the run, so the state needs this
    // object first.
    td.sand = std::make_unique<mc::m2::dtx::Sand>();
    return td;
  }

  // Builds the state and runs the record phase on it.
  TD& Run() {
    Build();
    mc::m2::dtx::record_structure(td, ptr_slots, par_keys);
    return td;
  }

  TD td;
  std::map<int, mcvec<PtrSlot>> ptr_slots;
  mcvec<ParKey> par_keys;

 private:
  std::map<char, int> ids_;
  std::vector<std::pair<int, std::vector<i64>>> lines_;
};

// ResetState runs after each test, not after each case, so the cases looped over inside one test
// share the state it resets.
class MathcodecRecords : public ::testing::Test {
 protected:
  void TearDown() override { mc::ResetState(); }
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The end line belongs to the record it closes, and the next line opens a new one. An end line in
// last place opens no empty record, an unclosed rest still counts as one, and no lines give 0
// records even without an end class. In {2, 2, 0} each end line is a record of its own, so there
// are 3.
TEST_F(MathcodecRecords, AnEndLineClosesItsRecord) {
  struct Case {
    std::vector<int> classes;
    int end;
    std::vector<int> records;
    u64 n;
  };
  const Case cases[] = {
      {{0, 1, 2, 0, 1, 2}, 2, {0, 0, 0, 1, 1, 1}, 2},
      {{0, 1, 2, 0, 1}, 2, {0, 0, 0, 1, 1}, 2},
      {{2, 2, 0}, 2, {0, 1, 2}, 3},
      {{0, 1, 2}, -1, {0, 0, 0}, 1},
      {{}, 2, {}, 0},
      {{}, -1, {}, 0},
  };
  for (const Case& c : cases) {
    TD td;
    td.cls_of_line.assign(c.classes.begin(), c.classes.end());
    td.n_lines = c.classes.size();
    mc::m2::dtx::make_records(td, c.end);
    EXPECT_EQ(std::vector<int>(td.rec_of_line.begin(), td.rec_of_line.end()), c.records);
    EXPECT_EQ(td.n_records, c.n);
  }
}

TEST_F(MathcodecRecords, RunsJoinEqualClassesWithinARecordOnly) {
  TD td;
  td.cls_of_line = {0, 0, 1, 0};
  td.n_lines = 4;
  mc::m2::dtx::make_records(td, -1);
  mc::m2::dtx::make_runs(td);
  ASSERT_EQ(td.rec_runs.size(), 1u);
  EXPECT_EQ(td.rec_runs[0], (Runs{{0, 2}, {1, 1}, {0, 1}}));

  // Two end lines in a row are two records, not one run of two.
  td.cls_of_line = {0, 2, 2, 0};
  // The same state is split again: the lines fall into {0, 2}, {2} and {0}, and both calls must
  // replace the earlier results, not add to them.
  mc::m2::dtx::make_records(td, 2);
  mc::m2::dtx::make_runs(td);
  ASSERT_EQ(td.rec_runs.size(), 3u);
  EXPECT_EQ(td.rec_runs[0], (Runs{{0, 1}, {2, 1}}));
  EXPECT_EQ(td.rec_runs[1], (Runs{{2, 1}}));
  EXPECT_EQ(td.rec_runs[2], (Runs{{0, 1}}));
}

// In the first case, ending at P gives eight "AP" and one long rest of AQ lines; ending at Q gives
// one long first record and seven "AQ". That is two shapes and eight rows each, so the text of the
// line decides, and if that ties too, the lower class wins. With "APAQ" repeated, Q gives a single
// shape, while P gives three: "AP", "AQAP" and a last "AQ".
TEST_F(MathcodecRecords, EndClassIsTheSeparatorGivingFewestRecordShapes) {
  // Classes: A a line with a slot, P and Q literal lines.
  struct Case {
    const char* p;
    const char* q;
    std::string lines;
    int end;
  };
  const std::string ap8 = Repeat("AP", 8);
  const Case cases[] = {
      // Equal shapes and rows: the separator without word characters.
      {"END", "----", ap8 + Repeat("AQ", 8), 2},
      {"----", "END", ap8 + Repeat("AQ", 8), 1},
      {"----", "====", ap8 + Repeat("AQ", 8), 1},
      // Equal shapes: fewer rows first, even against "----".
      {"END", "----", ap8 + Repeat("AQ", 9), 1},
      // Fewer shapes beat everything else.
      {"----", "END", Repeat("APAQ", 8), 2},
      // A line with a slot never ends records.
      {"----", "END", Repeat("PA", 8), 1},
      // Too few rows, or two rows on adjacent lines.
      {"----", "END", Repeat("AP", 7), -1},
      {"----", "END", Repeat("AP", 7) + "P", -1},
  };
  for (const Case& c : cases) {
    Text t;
    t.Add('A', Word());
    t.Add('P', Lit(c.p));
    t.Add('Q', Lit(c.q));
    // Records splits at blanks, so the compact string is spread out to one token per letter.
    std::string spaced;
    for (const char ch : c.lines) spaced += std::string(1, ch) + " ";
    t.Records(spaced);
    TD& td = t.Run();
    SCOPED_TRACE(c.lines + " " + c.p + " " + c.q);
    EXPECT_EQ(td.sand->frame.rec_cls, c.end);
    // A fresh state split by make_records with the expected end class must agree with what the
    // whole phase left behind.
    TD check;
    check.cls_of_line = td.cls_of_line;
    check.n_lines = td.n_lines;
    mc::m2::dtx::make_records(check, c.end);
    EXPECT_EQ(td.rec_of_line, check.rec_of_line);
    EXPECT_EQ(td.n_records, check.n_records);
  }
}

TEST_F(MathcodecRecords, WithoutEndClassTheTextIsOneRecord) {
  Text t;
  t.Add('H', Ints("", 1, " items"));
  t.Add('I', Lit("item"));
  t.Records("?");
  t.Records("H3 I I I", 10);
  TD& td = t.Run();
  EXPECT_EQ(td.sand->frame.rec_cls, -1);
  EXPECT_EQ(td.n_records, 1u);
  // One entry per record plus a closing total: rows of the class before the record starts, then
  // all of them. The misc line is counted as well, although Build gave it no row in cls_data.
  EXPECT_EQ(td.rec_first_row[0], (mcvec<u64>{0, 10}));
  EXPECT_EQ(td.rec_first_row[1], (mcvec<u64>{0, 30}));
  EXPECT_EQ(td.rec_first_row[2], (mcvec<u64>{0, 1}));
  // Maps the class whose run length is known to the class and slot that state it: the items (1)
  // are counted by slot 0 of the header (0).
  EXPECT_EQ(td.count_links, (std::map<int, std::pair<int, int>>{{1, {0, 0}}}));
  EXPECT_EQ(td.run_len_sets[0], (std::set<i64>{1}));
  // The link explains the item runs, so no length is listed for them, and they are not free
  // either. The misc run has neither a link nor a listed length and is marked free.
  EXPECT_TRUE(td.run_len_sets[1].empty());
  EXPECT_TRUE(td.run_len_sets[2].empty());
  EXPECT_EQ(td.free_runs, (mcvec<char>{0, 0, 1}));
  EXPECT_TRUE(td.layouts.empty());
}

TEST_F(MathcodecRecords, AHeaderCountGivesTheRunLengthOfItsItems) {
  // Runs of 4 against a header of 3 are not covered: once, such a length
  // stays free; twice, it joins the class's run lengths.
  struct Case {
    int odd;
    std::set<i64> item_lengths;
    char item_free;
  };
  // The link survives both cases: 200 of 201 counts fit, then 200 of 202, which is still just over
  // 99 %.
  const Case cases[] = {{1, {}, 1}, {2, {4}, 0}};
  for (const Case& c : cases) {
    Text t;
    t.Add('H', Ints("", 1, " items"));
    t.Add('I', Lit("item"));
    t.Add('E', Lit("----"));
    t.Records("H3 I I I E", 100);
    t.Records("H3 I I I I E", c.odd);
    t.Records("H3 I I I E", 100);
    TD& td = t.Run();
    SCOPED_TRACE(c.odd);
    EXPECT_EQ(td.sand->frame.rec_cls, 2);
    EXPECT_EQ(td.n_records, 200u + static_cast<u64>(c.odd));
    // The first 100 records hold 3 items each, so record 100, the first odd one, starts at item
    // row 300 and the next at 304.
    EXPECT_EQ(td.rec_first_row[1][100], 300u);
    EXPECT_EQ(td.rec_first_row[1][101], 304u);
    EXPECT_EQ(td.count_links, (std::map<int, std::pair<int, int>>{{1, {0, 0}}}));
    EXPECT_EQ(td.run_len_sets[0], (std::set<i64>{1}));
    EXPECT_EQ(td.run_len_sets[1], c.item_lengths);
    EXPECT_EQ(td.free_runs, (mcvec<char>{0, c.item_free, 0, 0}));
    ASSERT_EQ(td.layouts.size(), 1u);
    EXPECT_EQ(td.layouts[0], (mcvec<Elem>{{0, 1, 1}, {1, 0, 0}, {2, 1, 1}}));
  }
}

TEST_F(MathcodecRecords, ACountLinkNeedsEightCountsAndNinetyNinePercentHits) {
  struct Case {
    int hits;
    int misses;
    int headless;
    bool link;
  };
  // Seven counted records alone would leave only seven end lines, too few for an end class; the
  // headless record supplies the eighth, so that only the count rule can fail. For the share, 100
  // of 101 is 99.01 % and passes, while 98 of 100 does not.
  const Case cases[] = {
      {8, 0, 0, true}, {7, 0, 1, false}, {100, 1, 0, true}, {98, 2, 0, false},
  };
  for (const Case& c : cases) {
    Text t;
    t.Add('H', Ints("", 1, " items"));
    t.Add('I', Lit("item"));
    t.Add('E', Lit("----"));
    t.Records("H3 I I I E", c.hits);
    t.Records("H3 I I I I E", c.misses);
    t.Records("I I I E", c.headless);
    TD& td = t.Run();
    SCOPED_TRACE(c.hits);
    ASSERT_EQ(td.sand->frame.rec_cls, 2);
    EXPECT_EQ(td.count_links.count(1), c.link ? 1u : 0u);
  }
}

TEST_F(MathcodecRecords, ALinkThatWouldCloseACycleIsRefused) {
  Text t;
  t.Add('A', Ints("a", 1));
  t.Add('B', Ints("b", 1));
  t.Add('E', Lit("----"));
  // The value 1 of A fits the single B line after it, and the 1 of B fits the single A line that
  // follows, so the link B <- A is dropped because of the loop and not for a wrong count.
  t.Records("A1 B1 A1 E", 8);
  TD& td = t.Run();
  ASSERT_EQ(td.sand->frame.rec_cls, 2);
  // A <- B comes first; B <- A would loop back to B, and E ends records.
  EXPECT_EQ(td.count_links, (std::map<int, std::pair<int, int>>{{0, {1, 0}}}));
}

TEST_F(MathcodecRecords, TheSourceWithMoreHitsHoldsTheLink) {
  struct Case {
    const char* record;
    std::pair<int, int> source;
  };
  const Case cases[] = {
      {"S2 T2 F T2 D D E", {1, 0}},  // T counts twice per record
      {"S2 T2 D D E", {0, 0}},       // a tie keeps the first
  };
  for (const Case& c : cases) {
    Text t;
    t.Add('S', Ints("s", 1));
    t.Add('T', Ints("t", 1));
    t.Add('F', Word());
    t.Add('D', Lit("d"));
    t.Add('E', Lit("----"));
    t.Records(c.record, 8);
    TD& td = t.Run();
    SCOPED_TRACE(c.record);
    ASSERT_EQ(td.sand->frame.rec_cls, 4);
    EXPECT_EQ(td.count_links, (std::map<int, std::pair<int, int>>{{3, c.source}}));
  }
}

// Layouts are ordered by how many records use them, most first, and by first use when that is
// equal. Two records are too few to keep one, three are enough.
TEST_F(MathcodecRecords, LayoutsSharedByMoreThanTwoRecordsAreKept) {
  struct Case {
    std::vector<std::pair<std::string, int>> records;
    mcvec<mcvec<Elem>> layouts;
  };
  // An element starts with the class. A run counted by a link is written with two zeros, since its
  // length varies with the header; otherwise a 1 and the length follow, so three unlinked items
  // read {1, 1, 3}.
  const mcvec<Elem> linked = {{0, 1, 1}, {1, 0, 0}, {3, 1, 1}};
  const mcvec<Elem> other = {{2, 1, 1}, {3, 1, 1}};
  const Case cases[] = {
      {{{"H3 I I I E", 8}, {"F E", 2}}, {linked}},
      {{{"H3 I I I E", 8}, {"F E", 3}}, {linked, other}},
      {{{"F E", 4}, {"H3 I I I E", 8}}, {linked, other}},
      // Equal use: first used first. Four headers make no link.
      {{{"F E", 4}, {"H3 I I I E", 4}}, {other, {{0, 1, 1}, {1, 1, 3}, {3, 1, 1}}}},
  };
  for (const Case& c : cases) {
    Text t;
    t.Add('H', Ints("", 1, " items"));
    t.Add('I', Lit("item"));
    t.Add('F', Word());
    t.Add('E', Lit("----"));
    for (const auto& [record, times] : c.records) t.Records(record, times);
    TD& td = t.Run();
    SCOPED_TRACE(c.records[0].first);
    ASSERT_EQ(td.sand->frame.rec_cls, 3);
    EXPECT_EQ(td.layouts, c.layouts);
  }
}

// Records of a header counting `items` item lines, then `refs[r]` lines
// of two integer slots with the values that `value` gives, then "----".
struct PtrCase {
  const char* name;
  int records;
  int items;
  // Read by record number, so it needs at least `records` entries.
  std::vector<int> refs;
  // `row` runs on through all records instead of starting over in each. The type is a plain
  // function pointer, which is why the table puts a unary plus before the lambdas.
  std::vector<int> (*value)(int row);  // both slot values of the row-th reference line
  std::vector<PtrSlot> slots;
};

// Pointer values count from 1 to the number of item rows in their own record. One value outside
// that range, a 0 or an 11 against 10 items, rules out its slot but leaves the other slot
// standing.
TEST_F(MathcodecRecords, PointerSlotsIndexTheRowsOfALinkedClass) {
  const auto cycle10 = [](int row) { return std::vector<int>{1 + row % 10, 10 - row % 10}; };
  const auto one_zero = [](int row) { return std::vector<int>{1 + row % 10, row == 5 ? 0 : 10 - row % 10}; };
  const auto past_end = [](int row) { return std::vector<int>{1 + row % 10, row == 5 ? 11 : 10 - row % 10}; };
  // The second slot takes just 9 different values, one short of what 20 items ask for; the first
  // takes 10 and passes.
  const auto nine = [](int row) { return std::vector<int>{1 + row % 10, 1 + row % 9}; };
  // Eight records of four references give 32 values per slot. Taking one away leaves 31, and then
  // neither slot qualifies, though each value is in range.
  const std::vector<int> four(8, 4);
  std::vector<int> short_by_one = four;
  short_by_one[7] = 3;
  const PtrCase cases[] = {
      {"both", 8, 10, four, +cycle10, {{0, 1}, {1, 1}}},
      {"a zero", 8, 10, four, +one_zero, {{0, 1}}},
      {"past the rows", 8, 10, four, +past_end, {{0, 1}}},
      // 20 rows per record need 10 distinct values.
      {"ten and nine distinct", 8, 20, four, +nine, {{0, 1}}},
      {"31 values", 8, 10, short_by_one, +cycle10, {}},
  };
  for (const PtrCase& c : cases) {
    Text t;
    t.Add('H', Ints("", 1, " items"));
    t.Add('I', Lit("item"));
    t.Add('C', Ints("ref ", 2));
    t.Add('E', Lit("----"));
    int row = 0;
    for (int r = 0; r < c.records; ++r) {
      std::string record = "H" + std::to_string(c.items) + Repeat(" I", c.items);
      for (int i = 0; i < c.refs[static_cast<size_t>(r)]; ++i) {
        const std::vector<int> v = c.value(row++);
        record += " C" + std::to_string(v[0]) + "," + std::to_string(v[1]);
      }
      t.Records(record + " E");
    }
    TD& td = t.Run();
    SCOPED_TRACE(c.name);
    ASSERT_EQ(td.sand->frame.rec_cls, 3);
    // The parent of a pointer slot is a class with a count link, so this is checked first; without
    // it, missing slots would say nothing about the pointer rules.
    ASSERT_EQ(td.count_links, (std::map<int, std::pair<int, int>>{{1, {0, 0}}}));
    std::map<int, mcvec<PtrSlot>> want;
    if (!c.slots.empty()) want[2].assign(c.slots.begin(), c.slots.end());
    ASSERT_EQ(t.ptr_slots.size(), want.size());
    for (const auto& [cls, list] : want) {
      ASSERT_EQ(t.ptr_slots[cls].size(), list.size());
      for (u64 i = 0; i < list.size(); ++i) {
        EXPECT_EQ(t.ptr_slots[cls][i].slot, list[i].slot);
        EXPECT_EQ(t.ptr_slots[cls][i].parent, list[i].parent);
      }
    }
    // A key pair is expected only when both slots of the class point into the same parent; one
    // pointer slot alone gives none.
    if (c.slots.size() == 2) {
      ASSERT_EQ(t.par_keys.size(), 1u);
      EXPECT_EQ(t.par_keys[0].parent, 1);
      EXPECT_EQ(t.par_keys[0].cls, 2);
      EXPECT_EQ(t.par_keys[0].slot_a, 0);
      EXPECT_EQ(t.par_keys[0].slot_b, 1);
    } else {
      EXPECT_TRUE(t.par_keys.empty());
    }
  }
}

TEST_F(MathcodecRecords, ACountSourceIsNoPointerSlot) {
  // The header's values 8..15 all lie within its own item run and are
  // distinct enough, but they already give the item count.
  Text t;
  t.Add('H', Ints("", 1, " items"));
  t.Add('I', Lit("item"));
  t.Add('E', Lit("----"));
  // One header per record, so 32 records supply the 32 values that the test above shows to be
  // enough; fewer could leave the slot out for lack of values instead of for being a count source.
  for (int r = 0; r < 32; ++r) {
    const int n = 8 + r % 8;
    t.Records("H" + std::to_string(n) + Repeat(" I", n) + " E");
  }
  TD& td = t.Run();
  ASSERT_EQ(td.count_links, (std::map<int, std::pair<int, int>>{{1, {0, 0}}}));
  EXPECT_TRUE(t.ptr_slots.empty());
  EXPECT_TRUE(t.par_keys.empty());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
