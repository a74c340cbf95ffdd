#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/model/class_streams.h"
#include "coders/mathcodec/model/frame.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/table.h"
#include "coders/mathcodec/regions/tuple.h"
#include "coders/mathcodec/search/token_modes.h"
#include "coders/mathcodec/stream/cost_estimates.h"
#include "coders/mathcodec/table_discovery/token_columns.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/table_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::m2::dtx::dict1_plan;
using mc::m2::dtx::Dict1Plan;
using mc::m2::dtx::plan_token;
using mc::m2::dtx::Sand;
using mc::m2::dtx::token_mode_cost;
using Texts = mcvec<std::string>;

mcvec<i64> Bytes(const std::string& s) {
  mcvec<i64> out;
  for (const char c : s) out.push_back(static_cast<u8>(c));
  return out;
}

std::string Repeat(const std::string& s, int k) {
  std::string out;
  for (int i = 0; i < k; ++i) out += s;
  return out;
}

double Cost(const mcvec<i64>& v, bool bytes = false) { return mc::m2::scost(v.data(), v.size(), bytes); }

// Bits of a count list in symbol order as the dictionary plan prices it.
double Tail(const mcvec<mc::u32>& counts, u64 span) {
  u64 total = 0;
  for (const mc::u32 c : counts) total += c;
  return mc::m2::bits_tail(counts.data(), counts.size(), total, span, true) + 1;
}

// Words from a small vocabulary, some of them repeated.
Texts Words(u64 rows, u64 seed) {
  static const char* const kWords[] = {"north", "south", "east", "west", "up", "down", "left", "right"};
  std::mt19937_64 rng(seed);
  Texts out;
  for (u64 i = 0; i < rows; ++i) out.push_back(kWords[rng() % 8]);
  return out;
}

// Identifiers with a fixed prefix, about half of them repeated: cheaper as
// a first-seen dictionary spelled under byte contexts than in modes 0 to 2.
Texts Users(u64 rows, u64 seed) {
  std::mt19937_64 rng(seed);
  Texts out;
  for (u64 i = 0; i < rows; ++i) out.push_back("user_" + std::to_string(1000 + rng() % rows));
  return out;
}

// Every byte value once, the line feed inside a word.
Texts AllBytes() {
  Texts out;
  for (int b = 0; b < 256; b += 4) {
    std::string t;
    for (int k = 0; k < 4; ++k) t.push_back(static_cast<char>(b + k));
    out.push_back(t);
  }
  return out;
}

class MathcodecTokPlan : public ::testing::Test {
 protected:
  void TearDown() override { mc::ResetState(); }
  Sand sb;
  // Sentinels that show whether plan_token wrote its output columns.
  mcvec<i64> ids{-7};
  mcvec<i64> index{-7};

  mc::tv::Slot Plan(const Texts& texts, int tier, const mcvec<mc::tv::TStage>* extra = nullptr) {
    mc::tv::Slot slot;
    slot.stages.push_back(mc::tv::TStage{});  // a stale plan, replaced
    plan_token(sb, slot, texts, {}, ids, index, extra, tier);
    return slot;
  }
};

TEST(McTokenModeCost, StreamsOfEachMode) {
  struct Case {
    Texts tokens;
    int mode;
    double bits;
  };
  const Case cases[] = {
      {{}, 0, 2},
      {{}, 1, 3},
      {{}, 2, 1},
      {{}, 7, 2},
      // b, a, ab: the sorted dictionary a, ab, b and the ranks 2, 0, 1.
      {{"b", "a", "ab"}, 1, Cost(Bytes("aabb"), true) + Cost({1, 2, 1}) + Cost({2, 0, 1})},
      {{"b", "a", "ab"}, 0, Cost(Bytes("baab"), true) + Cost({1, 1, 2})},
      {{"b", "a", "ab"}, 2, Cost(Bytes("b\na\nab\n"), true)},
      // One dictionary entry against ten copies.
      {Texts(10, "seven"), 1, Cost(Bytes("seven"), true) + Cost({5}) + Cost(mcvec<i64>(10, 0))},
      {Texts(10, "seven"), 0, Cost(Bytes(Repeat("seven", 10)), true) + Cost(mcvec<i64>(10, 5))},
      // Empty tokens: a length 0, or a lone line feed.
      {{"", "x", ""}, 0, Cost(Bytes("x"), true) + Cost({0, 1, 0})},
      {{"", "x", ""}, 1, Cost(Bytes("x"), true) + Cost({0, 1}) + Cost({0, 1, 0})},
      {{"", "x", ""}, 2, Cost(Bytes("\nx\n\n"), true)},
      // A line feed inside a token is counted, never escaped.
      {{"a\nb"}, 2, Cost(Bytes("a\nb\n"), true)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_mode_cost(c.tokens, c.mode), c.bits) << c.mode << " " << c.tokens.size();
  }
  // The ranks themselves, in the streams mode 1 writes.
  mc::m2::KindTuple::TokV column;
  column.own = {'b', 'a', 'a', 'b'};
  column.offs = {0, 1, 2};
  column.lens = {1, 1, 2};
  column.data = column.own.data();
  const mc::m2::Streams s = mc::m2::token_streams(1, column, 3, 0);
  EXPECT_EQ(s, (mc::m2::Streams{Bytes("aabb"), {1, 2, 1}, {2, 0, 1}}));
}

TEST(McTokenModeCost, ChooseTokenModeKeepsTheCheapest) {
  for (const Texts& t : {Words(300, 1), Texts{"b", "a", "ab"}, Texts{}, AllBytes()}) {
    const bool lf = std::any_of(t.begin(), t.end(), [](const std::string& s) { return s.find('\n') != s.npos; });
    int best = 0;
    for (int m = 1; m <= (lf ? 1 : 2); ++m) {
      if (token_mode_cost(t, m) < token_mode_cost(t, best)) best = m;
    }
    EXPECT_EQ(mc::m2::choose_token_mode(t, 0), best) << t.size();
  }
}

TEST(McDict1Plan, FixedTermsAndTerminator) {
  // Every byte value in use: no plan.
  const Dict1Plan none = dict1_plan(AllBytes(), true);
  EXPECT_EQ(none.cost, 1e300);
  EXPECT_EQ(none.terminator, 0u);
  EXPECT_EQ(none.clusters, 1u);
  EXPECT_TRUE(none.context_map.empty());
  // An empty column: the fixed terms only; clustered, no clusters.
  const Dict1Plan flat = dict1_plan({}, false);
  EXPECT_EQ(flat.terminator, 0u);
  EXPECT_EQ(flat.clusters, 1u);
  EXPECT_EQ(flat.context_map, mcvec<mc::u32>(257, 0));
  EXPECT_EQ(flat.cost, 1 + 24 + 3 + 8);
  const Dict1Plan clustered = dict1_plan({}, true);
  EXPECT_EQ(clustered.clusters, 0u);
  EXPECT_EQ(clustered.context_map, mcvec<mc::u32>(257, 0));
  EXPECT_EQ(clustered.cost, 8 + 1 + 24);
  // The smallest byte no entry holds ends the entries.
  EXPECT_EQ(dict1_plan({std::string("\0\2", 2), "b"}, false).terminator, 1u);
  // Unclustered: the dictionary's bytes and terminators counted together.
  const Texts t = {"ab", "ab", "b"};
  const Dict1Plan p = dict1_plan(t, false);
  EXPECT_EQ(p.terminator, 0u);
  EXPECT_EQ(p.cost, Cost({0, 1, 0}) + 24 + Tail({2, 1, 2}, 98) + 8);
  // A single active context: one cluster, nothing merged.
  const Dict1Plan one = dict1_plan({"", ""}, true);
  EXPECT_EQ(one.clusters, 1u);
  EXPECT_EQ(one.context_map, mcvec<mc::u32>(257, 0));
  EXPECT_EQ(one.cost, 8 + Cost({0, 1}) + 24 + Tail({1}, 0) + 16);
}

// A clustered plan: its map, its numbering and its price agree with the
// per-context counts of the dictionary.
TEST(McDict1Plan, ClustersAgreeWithTheirCosts) {
  Texts words = Words(400, 5);
  for (int i = 0; i < 60; ++i) words.push_back("w" + std::to_string(i * 37));
  const Dict1Plan p = dict1_plan(words, true);
  ASSERT_LT(p.cost, 1e300);
  ASSERT_EQ(p.context_map.size(), 257u);
  // The contexts' counts, from the distinct words in first-seen order.
  std::vector<std::vector<mc::u32>> counts(257, std::vector<mc::u32>(256, 0));
  std::set<std::string> seen;
  mcvec<i64> idx;
  std::vector<std::string> dict;
  for (const std::string& w : words) {
    const auto at = std::find(dict.begin(), dict.end(), w);
    idx.push_back(at == dict.end() ? 0 : at - dict.begin() + 1);
    if (at != dict.end()) continue;
    dict.push_back(w);
    int ctx = 256;
    for (const char ch : w) {
      ++counts[ctx][static_cast<u8>(ch)];
      ctx = static_cast<u8>(ch);
    }
    ++counts[ctx][p.terminator];
  }
  std::vector<std::vector<mc::u32>> sums(p.clusters, std::vector<mc::u32>(256, 0));
  std::vector<u64> members(p.clusters, 0);
  std::vector<int> first(p.clusters, 999);
  for (int c = 0; c < 257; ++c) {
    if (std::all_of(counts[c].begin(), counts[c].end(), [](mc::u32 m) { return m == 0; })) continue;
    const mc::u32 k = p.context_map[c];
    ASSERT_LT(k, p.clusters);
    ++members[k];
    first[k] = std::min(first[k], c);
    for (int s = 0; s < 256; ++s) sums[k][s] += counts[c][s];
  }
  EXPECT_GT(p.clusters, 1u);
  EXPECT_LT(p.clusters, 40u);  // like contexts were merged
  double bits = 8 + Cost(idx) + 24;
  for (mc::u32 k = 0; k < p.clusters; ++k) {
    if (k > 0) {
      bits += 16.0 * static_cast<double>(members[k]);
      // Numbered by falling size; equal sizes keep their first context's order.
      EXPECT_GE(members[k - 1], members[k]);
      if (members[k - 1] == members[k]) {
        EXPECT_LT(first[k - 1], first[k]);
      }
    }
    mcvec<mc::u32> list;
    int lo = -1;
    int hi = -1;
    for (int s = 0; s < 256; ++s) {
      if (sums[k][s] == 0) continue;
      list.push_back(sums[k][s]);
      if (lo < 0) lo = s;
      hi = s;
    }
    bits += Tail(list, static_cast<u64>(hi - lo)) + 16;
  }
  EXPECT_DOUBLE_EQ(p.cost, bits);
  // Contexts with the same followers share a cluster.
  const Dict1Plan twins = dict1_plan({"ax", "bx", "cx", "dx"}, true);
  EXPECT_EQ(twins.context_map['a'], twins.context_map['b']);
  EXPECT_EQ(twins.context_map['c'], twins.context_map['d']);
  EXPECT_EQ(twins.context_map['a'], twins.context_map['d']);
}

// Texts using all 256 byte values never take mode 3; the line feed among
// them rules out mode 2 even where its estimate is the cheapest.
TEST_F(MathcodecTokPlan, NoTerminatorKeepsThePlainModes) {
  Texts lines;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300; ++i) {
    std::string t;
    for (u64 k = 1 + rng() % 40; k > 0; --k) t.push_back(static_cast<char>('a' + rng() % 26));
    lines.push_back(t);
  }
  for (const std::string& t : AllBytes()) lines.push_back(t);
  ASSERT_LT(token_mode_cost(lines, 2), std::min(token_mode_cost(lines, 0), token_mode_cost(lines, 1)));
  for (const Texts& texts : {AllBytes(), lines}) {
    for (int tier : {0, 1, 2}) {
      const mc::tv::Slot slot = Plan(texts, tier);
      const int want = tier == 0 ? 0 : token_mode_cost(texts, 1) < token_mode_cost(texts, 0) ? 1 : 0;
      EXPECT_EQ(slot.tok_mode, want) << tier << " " << texts.size();
      EXPECT_TRUE(slot.stages.empty());
      EXPECT_EQ(ids, mcvec<i64>{-7});
      EXPECT_EQ(index, mcvec<i64>{-7});
    }
  }
}

// With the thread's cap c and more than 2c texts, the plain mode is chosen
// on every (n / c)-th text from the first; the reset lifts the cap.
TEST_F(MathcodecTokPlan, PlainModeOnASampleUnderTheCap) {
  // Every third row, the sampled ones, holds "s"; the others long words
  // repeated, and every byte value somewhere so that mode 3 is out.
  std::mt19937_64 rng(13);
  Texts longs(5);
  for (std::string& w : longs) {
    for (int k = 0; k < 20; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
  }
  const Texts all = AllBytes();
  Texts texts;
  u64 next_all = 0;
  for (u64 i = 0; i < 200; ++i) {
    if (i % 3 == 0) {
      texts.push_back("s");
    } else if (i % 2 == 0 && next_all < all.size()) {
      texts.push_back(all[next_all++]);
    } else {
      texts.push_back(longs[rng() % longs.size()]);
    }
  }
  ASSERT_EQ(next_all, all.size());
  const Texts sample(67, "s");  // rows 0, 3, ..., 198
  const auto winner = [](const Texts& t) {
    int best = 0;
    for (int m = 1; m < 2; ++m) {
      if (token_mode_cost(t, m) < token_mode_cost(t, best)) best = m;
    }
    return best;
  };
  ASSERT_NE(winner(sample), winner(texts));
  mc::m2::dtx::g_tok_cap = 64;  // 200 / 64: every third text
  EXPECT_EQ(Plan(texts, 1).tok_mode, winner(sample));
  mc::m2::dtx::g_tok_cap = 100;  // not below half the column: all texts
  EXPECT_EQ(Plan(texts, 1).tok_mode, winner(texts));
  mc::m2::dtx::g_tok_cap = 64;
  mc::ResetState();
  EXPECT_EQ(mc::m2::dtx::g_tok_cap, 0u);
  EXPECT_EQ(Plan(texts, 1).tok_mode, winner(texts));
}

TEST_F(MathcodecTokPlan, CheapestTierTakesTheDictionaryWheneverItCan) {
  for (const Texts& texts : {Texts{}, Texts{"a"}, Texts{"x", "y", "x"}, Texts{"two\nlines", " pad", " pad"},
                             Words(500, 2)}) {
    const mc::tv::Slot slot = Plan(texts, 0);
    ASSERT_EQ(slot.tok_mode, 3) << texts.size();
    const Dict1Plan plan = dict1_plan(texts, false);
    EXPECT_EQ(slot.tok_byte, static_cast<int>(plan.terminator));
    EXPECT_EQ(slot.tok_ctx, 1);
    EXPECT_EQ(slot.ctx_map, mcvec<int>(257, 0));
    EXPECT_EQ(slot.tok_flags, 0);
    // The rows' dictionary indices, and the index column after the stages.
    mcvec<mcvec<i64>> streams;
    mcvec<i64> want_ids;
    mc::tv::dict1_forward(slot, texts, streams, &want_ids);
    EXPECT_EQ(ids, want_ids);
    mcvec<i64> after;
    mc::m2::dtx::pipe_cost(sb, slot.stages, streams[0], &after);
    EXPECT_EQ(index, after);
  }
}

// Identifiers take the dictionary; a single short text does not, since the
// dictionary's fixed bits exceed what mode 0 costs.
TEST_F(MathcodecTokPlan, DictionaryWinsOnlyWhenCheaper) {
  const Texts users = Users(2000, 9);
  const mc::tv::Slot dict = Plan(users, 1);
  EXPECT_EQ(dict.tok_mode, 3);
  EXPECT_GT(dict.tok_ctx, 1);  // the prefix bytes get contexts of their own
  EXPECT_EQ(ids.size(), users.size());
  EXPECT_EQ(index.size(), users.size());
  ids = {-7};
  index = {-7};
  const mc::tv::Slot tiny = Plan({"q"}, 1);
  EXPECT_EQ(tiny.tok_mode, 0);
  EXPECT_EQ(ids, mcvec<i64>{-7});
  EXPECT_EQ(index, mcvec<i64>{-7});
}

// Words padded with one leading blank at random: at tier 2 the dictionary
// holds the bare words and the blank counts form a column of their own.
TEST_F(MathcodecTokPlan, LeadingBlanksSplitAtTierTwo) {
  std::mt19937_64 rng(11);
  Texts texts;
  mcvec<i64> want_pads;
  for (int i = 0; i < 400; ++i) {
    const bool pad = rng() % 2 == 0;
    texts.push_back((pad ? " w" : "w") + std::to_string(rng() % 40 * 1013));
    want_pads.push_back(pad ? 8 : 0);
  }
  const mc::tv::Slot split = Plan(texts, 2);
  ASSERT_EQ(split.tok_mode, 3);
  EXPECT_EQ(split.tok_flags, 1);
  Texts bare;
  mcvec<i64> pads;
  mc::tv::split_pads(texts, bare, pads);
  EXPECT_EQ(pads, want_pads);
  mcvec<mcvec<i64>> streams;
  mcvec<i64> want_ids;
  mc::tv::dict1_forward(split, bare, streams, &want_ids);
  EXPECT_EQ(ids, want_ids);
  EXPECT_LE(*std::max_element(ids.begin(), ids.end()), 39);
  // Tier 1 never splits.
  EXPECT_EQ(Plan(texts, 1).tok_flags, 0);
}

// An extra candidate is kept when its search is cheaper: here a column of
// the sandbox equal to the index column, which a subtraction empties. An
// empty list is no extra candidate at all.
TEST_F(MathcodecTokPlan, ExtraStagesAreTriedOneByOne) {
  const Texts texts = Users(600, 4);
  const mc::tv::Slot plain = Plan(texts, 1);
  ASSERT_EQ(plain.tok_mode, 3);
  const mcvec<mc::tv::TStage> none;
  EXPECT_EQ(Plan(texts, 1, &none), plain);
  mcvec<mcvec<i64>> streams;
  mc::tv::dict1_forward(plain, texts, streams, nullptr);
  sb.ref(0, 0, streams[0]);
  mc::tv::TStage minus;
  minus.type = 4;
  minus.keys.push_back(mc::tv::Key{});  // class 0, slot 0
  const mcvec<mc::tv::TStage> extra = {minus};
  const mc::tv::Slot keyed = Plan(texts, 1, &extra);
  ASSERT_EQ(keyed.tok_mode, 3);
  EXPECT_NE(std::find(keyed.stages.begin(), keyed.stages.end(), minus), keyed.stages.end());
  EXPECT_EQ(index, mcvec<i64>(600, 0));
}

// A token column planned in mode 3, blanks split off, coded through the
// table kind (program inline and in its stream) and decoded back.
TEST_F(MathcodecTokPlan, PlannedColumnRoundTrips) {
  static const mc::tv::Fmt kToken = Token();
  static const mc::tv::Fmt kInt = Int();
  std::mt19937_64 rng(21);
  std::string text;
  Texts cells;
  for (int i = 0; i < 300; ++i) {
    const std::string cell = (rng() % 2 ? " " : "") + std::string(i % 7 == 0 ? "north" : "south-") +
                             std::to_string(rng() % 9);
    cells.push_back(cell);
    text += cell + "," + std::to_string(i) + "\n";
  }
  for (int version : {0, 1}) {
    TableLayout l;
    l.columns = {{{"", &kToken}}, {{"", &kInt}}};
    l.version = version;
    mc::m2::TParsed parsed;
    ASSERT_TRUE(mc::m2::table_parse(l.prog(0), reinterpret_cast<const u8*>(text.data()), text.size(), parsed, 0));
    ASSERT_EQ(parsed.classes[3].tokens[0], cells);
    auto tf = std::make_shared<mc::m2::TF>(l.prog(parsed.row_kinds.size()));
    mc::tv::Cls& cls = tf->frame.classes[3];
    mc::tv::Slot& slot = cls.parts[static_cast<u64>(cls.slot_parts[0])].slot;
    plan_token(sb, slot, cells, {}, ids, index, nullptr, 2);
    ASSERT_EQ(slot.tok_mode, 3);
    ASSERT_EQ(slot.tok_flags, 1);
    tf->prog.clear();
    mc::m2::write_table_prog(tf->prog, *tf, mc::m2::dtx::wr_text_body(tf->frame));
    mc::m2::Region region;
    region.len = text.size();
    region.kind = 12;
    region.prog = tf;
    mc::m2::kind_of(12).write(*tf, region.body);
    mc::m2::Streams streams;
    mc::ResetState();
    mc::m2::kind_of(12).forward(*tf, reinterpret_cast<const u8*>(text.data()), text.size(), streams);
    const std::vector<u8> payload = BuildPayload({region}, streams);
    std::string out(text.size(), '\0');
    std::string error;
    ASSERT_TRUE(mkav::mathcodec::detail::DecodeChecked(payload.data(), payload.size(),
                                                       reinterpret_cast<u8*>(out.data()), out.size(), nullptr, &error))
        << version << " " << error;
    EXPECT_TRUE(out == text) << version;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
