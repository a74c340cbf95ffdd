#include "coders/mathcodec/table_discovery/table_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/table_discovery/table_detection.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/table_builder.h"
#include "tests/mathcodec/text_bytes.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace dtx = mc::m2::dtx;
using mc::tv::Key;
using mc::tv::TStage;

// A small deterministic generator.
struct Lcg {
  u64 s;
  u64 next(u64 m) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (s >> 33) % m;
  }
};

// What table discovery holds when it plans: the program with the column
// templates and the parse of the sample under them.
struct Discovered {
  std::string body;
  dtx::TDet det;
  mc::m2::TF tf;
  mc::m2::TParsed parsed;
  u64 sample_len = 0;
};

// Detection, the sample, a parse under the generic template, the column
// templates and the parse under them, as discovery runs them.
Discovered Discover(const std::string& text) {
  Discovered d;
  if (!dtx::table_detect(U(text), text.size(), d.det)) throw std::runtime_error("no table");
  d.body = text.substr(d.det.head);
  mcvec<u8> sample;
  bool whole = false;
  dtx::table_sample(U(d.body), d.body.size(), d.det, 4096, sample, whole);
  d.sample_len = sample.size();
  d.tf.delim = d.det.delim;
  d.tf.quote = d.det.quote;
  d.tf.flags = d.det.crlf ? 1 : 0;
  d.tf.cols = d.det.cols;
  // The generic template: the raw class's token slot.
  mcvec<mcvec<mc::tv::Part>> templates(d.tf.cols);
  dtx::table_frame(d.tf, templates);
  const mc::tv::Part generic = d.tf.frame.classes[2].parts[0];
  for (auto& t : templates) t = {generic};
  dtx::table_frame(d.tf, templates);
  mc::m2::TParsed first;
  if (!mc::m2::table_parse(d.tf, sample.data(), sample.size(), first, 0)) throw std::runtime_error("no parse");
  for (u64 c = 0; c < d.tf.cols; ++c) templates[c] = dtx::col_template(first.classes[c + 3].tokens[0], false, "c");
  dtx::table_frame(d.tf, templates);
  if (!mc::m2::table_parse(d.tf, sample.data(), sample.size(), d.parsed, 0)) throw std::runtime_error("no parse");
  return d;
}

// The planned frame in decoding order, as discovery stores it.
void Order(mc::tv::Frame& fr) {
  mcvec<int> order;
  ASSERT_TRUE(dtx::topo_order(fr, order));
  fr.order = order;
  for (u64 c = 0; c < fr.classes.size(); ++c) {
    mcvec<int> slots;
    ASSERT_TRUE(dtx::slot_order(fr, static_cast<int>(c), slots));
    fr.classes[c].steps.clear();
    for (const int s : slots) fr.classes[c].steps.emplace_back(1, s);
  }
}

// Codes the body under `frame` as discovery's final emission does, decodes
// it and returns the coded size (0 when the decoded bytes differ).
u64 CodedSize(const Discovered& d, const mc::tv::Frame& frame) {
  mc::ResetState();
  auto tf = std::make_shared<mc::m2::TF>(d.tf);
  tf->frame = frame;
  mc::m2::TParsed parsed;
  EXPECT_TRUE(mc::m2::table_parse(*tf, U(d.body), d.body.size(), parsed, 0));
  tf->rows = parsed.row_kinds.size();
  tf->ver = 1;
  tf->has_prog = true;
  mc::m2::Streams streams;
  mc::tv::g_fixup = true;
  dtx::table_fix_terms(*tf, parsed);
  mc::m2::table_emit(*tf, parsed, streams, U(d.body));
  mc::tv::g_fixup = false;
  tf->prog.clear();
  mc::m2::write_table_prog(tf->prog, *tf, dtx::wr_text_body(tf->frame));
  streams.insert(streams.begin(), mcvec<i64>(tf->prog.begin(), tf->prog.end()));
  mc::m2::Region region;
  region.len = d.body.size();
  region.kind = 12;
  region.prog = tf;
  region.body = {1};
  const std::vector<u8> payload = BuildPayload({region}, streams);
  std::string out(d.body.size(), '\0');
  const bool ok =
      mkav::mathcodec::Decode(payload.data(), payload.size(), reinterpret_cast<u8*>(out.data()), out.size());
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, d.body);
  return ok && out == d.body ? payload.size() : 0;
}

const char* const kNames[] = {"anders", "berit",  "carl", "dagny", "einar",  "frida", "gunnar", "helga",
                              "ivar",   "jorunn", "knut", "liv",   "magnus", "nora",  "olav",   "petra"};

// A rate as a program printing binary64 sums in their shortest form
// writes it ("4.8500000000000005"): a float column with print modes.
std::string Rate(u64 k) {
  const double x = static_cast<double>(k % 1000) * 0.1 + static_cast<double>(k / 1000) * 0.01;
  char buf[40];
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  return buf;
}

// Orders: an id, a customer's name, number and code, a quantity, a bonus
// and their total, a unit price, a day, a free note and a rate.
std::string Orders(u64 rows) {
  Lcg r{7};
  std::string t = "id,name,cust,code,qty,bonus,total,price,day,note,rate\n";
  for (u64 i = 0; i < rows; ++i) {
    const u64 who = r.next(16);
    const u64 qty = 1 + r.next(200);
    const u64 bonus = r.next(1000);
    const u64 cents = 100 + r.next(90000);
    const u64 day = 1 + (i / 12) % 28;
    char price[32];
    std::snprintf(price, sizeof price, "%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                  static_cast<unsigned long long>(cents % 100));
    char date[16];
    std::snprintf(date, sizeof date, "2024-03-%02llu", static_cast<unsigned long long>(day));
    t += std::to_string(1000 + i) + "," + kNames[who] + "," + std::to_string((who * 5) % 16 + 1) + "," +
         std::to_string(4100 + 37 * who) + "," + std::to_string(qty) + "," + std::to_string(bonus) + "," +
         std::to_string(qty + bonus) + "," + price + "," + date + "," +
         (r.next(3) == 0   ? "rush"
          : r.next(2) == 0 ? "gift wrap"
                           : "standard") +
         "," + Rate(r.next(100000)) + "\n";
  }
  return t;
}

// Whether a stage of `type` (any keyed type with -1) reads another column.
bool Keyed(const mc::tv::Frame& fr, int type) {
  for (u64 c = 3; c < fr.classes.size(); ++c) {
    for (u64 s = 0; s < static_cast<u64>(fr.classes[c].nslots); ++s) {
      for (const TStage& st : dtx::slot_at(fr.classes[c], s).stages) {
        if ((type < 0 || st.type == type) && st.type != 7 && !st.keys.empty()) return true;
      }
    }
  }
  return false;
}

// The planned table codes and decodes bit for bit, reads other columns
// through keyed stages, and is smaller than the same frame unplanned.
TEST(McTabCols, PlannedTableRoundTrips) {
  const std::string text = Orders(1500);
  const Discovered d = Discover(text);
  ASSERT_EQ(d.tf.cols, 11u);
  // The rate has print modes, a latent column the planner plans too.
  ASSERT_NE(dtx::slot_at(d.tf.frame.classes[13], 0).fmt.ext, 0);
  ASSERT_EQ(d.parsed.classes[13].fp_modes[0].size(), d.parsed.classes[13].values[0].size());
  const auto sand = dtx::plan_table(d.tf, d.parsed, d.sample_len, d.body.size(), false);
  mc::tv::Frame planned = sand->frame;
  Order(planned);
  EXPECT_EQ(planned.order[0], 0);
  EXPECT_EQ(planned.order[1], 1);
  // The customer's code and number follow each other: a key-rank stage.
  // The total is the sum of two columns: a stage keyed on another.
  EXPECT_TRUE(Keyed(planned, 28));
  EXPECT_TRUE(Keyed(planned, 4) || Keyed(planned, 25));
  const u64 planned_size = CodedSize(d, planned);
  mc::tv::Frame plain = d.tf.frame;
  Order(plain);
  const u64 plain_size = CodedSize(d, plain);
  ASSERT_NE(planned_size, 0u);
  ASSERT_NE(plain_size, 0u);
  EXPECT_LT(planned_size, plain_size);
  mc::ResetState();
}

// The planning settings hold the table values only inside the call, also
// when it throws.
TEST(McTabCols, SettingsRestored) {
  const Discovered d = Discover(Orders(300));
  mc::m2::g_rat_cap = 777;
  mc::m2::dtx::g_tok_cap = 5;
  (void)dtx::plan_table(d.tf, d.parsed, d.sample_len, 2 * d.sample_len, false);
  const auto check = [] {
    EXPECT_EQ(mc::m2::g_cost_scale, 1.0);
    EXPECT_EQ(mc::m2::g_rat_cap, 200000u);
    EXPECT_EQ(mc::m2::dtx::g_tok_cap, 0u);
    EXPECT_EQ(mc::m2::dtx::g_kr_scale, 0.0);
    EXPECT_FALSE(mc::m2::dtx::g_no_rat);
  };
  check();
  mc::m2::g_rat_cap = 777;
  mc::m2::TParsed broken = d.parsed;
  broken.classes.clear();
  EXPECT_EQ(Message([&] { (void)dtx::plan_table(d.tf, broken, d.sample_len, d.sample_len, false); }),
            "index out of range");
  check();
  mc::ResetState();
}

// A column of one value gets no stages; the others get plans.
TEST(McTabCols, ConstantColumn) {
  std::string text = "a,b,c\n";
  Lcg r{3};
  for (int i = 0; i < 400; ++i) text += std::to_string(i * 3) + ",7," + std::to_string(r.next(100000)) + "\n";
  const Discovered d = Discover(text);
  const auto sand = dtx::plan_table(d.tf, d.parsed, d.sample_len, d.body.size(), false);
  const mc::tv::Frame& fr = sand->frame;
  // Every row parses (row kinds all 0) and the cell forms change once.
  EXPECT_TRUE(dtx::slot_at(fr.classes[0], 0).stages.empty());
  for (u64 s = 0; s < 3; ++s) EXPECT_TRUE(dtx::slot_at(fr.classes[1], s).stages.empty());
  ASSERT_EQ(fr.classes[4].nslots, 1);
  EXPECT_TRUE(dtx::slot_at(fr.classes[4], 0).stages.empty());
  EXPECT_FALSE(dtx::slot_at(fr.classes[3], 0).stages.empty());  // a step-3 column
  mc::ResetState();
}

// Two pairs of alike columns, each second one its first plus a little: the
// pair planned second takes the first pair's pipeline, its key moved along.
TEST(McTabCols, FamilyReuse) {
  std::string text = "p,q,s,t\n";
  Lcg r{5};
  for (int i = 0; i < 600; ++i) {
    const u64 p = r.next(1000000);
    const u64 s = r.next(1000000);
    text += std::to_string(p) + "," + std::to_string(p + r.next(4)) + "," + std::to_string(s) + "," +
            std::to_string(s + r.next(4)) + "\n";
  }
  const Discovered d = Discover(text);
  const auto sand = dtx::plan_table(d.tf, d.parsed, d.sample_len, d.body.size(), false);
  EXPECT_GE(mc::m2::dtx::g_nshared, 1u);
  ASSERT_EQ(mc::mc_tls_obj(dtx::g_fam_p).size(), 1u);
  // One column of each pair reads its partner.
  int keyed = 0;
  for (const int c : {3, 4, 5, 6}) {
    for (const TStage& st : dtx::slot_at(sand->frame.classes[static_cast<u64>(c)], 0).stages) {
      for (const Key& k : st.keys) {
        if (k.kind != 8 || st.type == 7) continue;
        ++keyed;
        EXPECT_EQ((k.a - 3) / 2, (c - 3) / 2) << c;
      }
    }
  }
  EXPECT_EQ(keyed, 2);
  mc::tv::Frame planned = sand->frame;
  Order(planned);
  EXPECT_NE(CodedSize(d, planned), 0u);
  mc::ResetState();
}

TEST(McTabCols, Fingerprint) {
  EXPECT_EQ(dtx::col_fingerprint({}), 0x14650FB0739D0383u);
  EXPECT_EQ(dtx::col_fingerprint({5, -1}),
            ((0x14650FB0739D0383u ^ 5u) * 0x100000001B3u ^ 0xFFFFFFFFFFFFFFFFu) * 0x100000001B3u);
}

// Ids in first-seen order; a new column forgets the last one's values,
// whether the table keeps its size or grows.
TEST(McTabCols, IdMap) {
  dtx::IdMap m;
  for (const u64 n : {3u, 3u, 200u}) {
    m.reset(n);
    mcvec<u32> got;
    for (const u64 v : {u64{42}, u64{7}, u64{42}, ~u64{0}, u64{7}}) got.push_back(m.id(v + n));
    EXPECT_EQ(got, (mcvec<u32>{0, 1, 0, 2, 1})) << n;
    EXPECT_EQ(m.next, 3u);
  }
  // A full column of distinct values fits.
  m.reset(1000);
  for (u64 v = 0; v < 1000; ++v) ASSERT_EQ(m.id(v << 32), v);
}

TEST(McTabCols, Tiers) {
  struct Case {
    mcvec<double> est;
    mcvec<int> tier;
    mcvec<u64> order;
  } cases[] = {
      // 0.5 and 1 stay within 2 % of 103, 1.5 within 10 %; 100 stops the walk.
      {{100, 1, 1.5, 0.5}, {2, 0, 1, 0}, {0, 2, 1, 3}},
      {{}, {}, {}},
      {{0, 0}, {0, 0}, {0, 1}},
  };
  for (const Case& c : cases) {
    mcvec<u64> order;
    mcvec<int> tier;
    dtx::effort_tiers(c.est, order, tier);
    EXPECT_EQ(tier, c.tier);
    EXPECT_EQ(order, c.order);
  }
  // Fifty equal columns: the walk starts at the last of the stable order.
  mcvec<u64> order;
  mcvec<int> tier;
  dtx::effort_tiers(mcvec<double>(50, 1.0), order, tier);
  mcvec<int> want(50, 2);
  want[49] = 0;
  for (u64 i = 45; i < 49; ++i) want[i] = 1;
  EXPECT_EQ(tier, want);
}

TEST(McTabCols, FirstPassContexts) {
  const mcvec<u8> all(8, 1);
  struct Case {
    u64 s;
    mcvec<u64> prints;
    mcvec<u8> planned;
    mcvec<int> want;
  } cases[] = {
      // Slot 0 repeats slot 6 beyond the four nearest.
      {6, {9, 1, 2, 3, 4, 5, 9}, all, {0, 2, 3, 4, 5}},
      // Three earlier copies: the two nearest count, one already listed.
      {7, {9, 9, 9, 3, 4, 5, 9, 9}, all, {2, 3, 4, 5, 6}},
      {0, {9}, all, {}},
      // Unplanned slots are no candidates.
      {6, {9, 1, 2, 3, 4, 5, 9}, {0, 1, 1, 0, 1, 1, 1}, {1, 2, 4, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(dtx::first_ctx(c.s, c.planned, c.prints), c.want) << c.s;
}

// Candidates over a table of rows: per row the key's id is `key[row]`.
dtx::DepCand Cand(int cls, int slot, bool text, const mcvec<u64>& ids) {
  dtx::DepCand d;
  d.fd.cls = cls;
  d.fd.slot = slot;
  d.text = text;
  mcvec<i64> sampled;
  u64 top = 0;
  for (u64 r = 0; r < ids.size(); ++r) {
    d.fd.keys.push_back(ids[r]);
    d.fd.vals.push_back(ids[r]);
    d.fd.rows.push_back(static_cast<u32>(r));
    sampled.push_back(static_cast<i64>(ids[r]));
    top = std::max(top, ids[r]);
  }
  d.fd.nvals = top + 1;
  d.h0 = dtx::h0_bits(sampled, top);
  return d;
}

TEST(McTabCols, DependencyLists) {
  Lcg r{11};
  mcvec<u64> key(400);
  mcvec<u64> noise(400);
  for (u64 i = 0; i < 400; ++i) {
    key[i] = r.next(20);
    noise[i] = r.next(20);
  }
  mcvec<u64> follows(400);
  for (u64 i = 0; i < 400; ++i) follows[i] = key[i] / 2;
  const mcvec<u64> rank = {0, 0, 0, 0, 1, 2};
  const mcvec<int> tier = {2, 2, 2, 2, 2, 2};
  // Class 3 is planned first; class 4 follows the key, class 5 is noise.
  const mcvec<dtx::DepCand> cands = {Cand(3, 0, true, key), Cand(4, 0, false, follows), Cand(5, 0, false, noise)};
  EXPECT_EQ(dtx::dep_list(cands, 1, rank, tier), (mcvec<int>{0}));
  EXPECT_TRUE(dtx::dep_list(cands, 0, rank, tier).empty());  // nothing is planned before class 3
  // A target under 64 bits of entropy gets no key, however well predicted.
  mcvec<u64> few(40);
  for (u64 i = 0; i < 40; ++i) few[i] = key[i] % 2;
  const mcvec<dtx::DepCand> small = {Cand(3, 0, true, mcvec<u64>(key.begin(), key.begin() + 40)),
                                     Cand(4, 0, false, few)};
  ASSERT_LT(small[1].h0, 64);
  EXPECT_TRUE(dtx::dep_list(small, 1, rank, tier).empty());
}

// A sandbox over a parsed table of `cols` integer columns, its rows laid
// out and every column's values loaded, nothing planned.
struct Bench {
  Discovered d;
  std::unique_ptr<dtx::Sand> sand;
  std::unique_ptr<dtx::TabPlan> tp;

  explicit Bench(const std::string& text) : d(Discover(text)), sand(std::make_unique<dtx::Sand>()) {
    sand->frame = d.tf.frame;
    mc::m2::table_setup_rows(d.tf, d.parsed.row_kinds, d.parsed.state_changes, &d.parsed.col_states, sand->fwd.model,
                             true);
    tp = std::make_unique<dtx::TabPlan>(dtx::TabPlan{*sand, {}, {}, {}});
    const u64 count = sand->frame.classes.size();
    tp->deps.resize(count);
    tp->usable.resize(count);
    for (u64 c = 0; c < count; ++c) {
      const auto slots = static_cast<u64>(sand->frame.classes[c].nslots);
      tp->deps[c].resize(slots);
      tp->usable[c].assign(slots, 0);
      if (c < 3) continue;
      for (u64 s = 0; s < slots; ++s) sand->fwd.model.values[c][s] = d.parsed.classes[c].values[s];
    }
  }
  mc::tv::Slot& slot(u64 c, u64 s) { return dtx::slot_at(sand->frame.classes[c], s); }
};

// Columns of names, two-part numbers and single numbers.
std::string Mixed() {
  std::string t = "n,pair,x,y,z,w\n";
  for (int i = 0; i < 100; ++i) {
    t += std::string(kNames[i % 16]) + "," + std::to_string(i) + "-" + std::to_string(i * 7) + "," +
         std::to_string(i * 3) + "," + std::to_string(i * 5) + "," + std::to_string(i + 9) + "," +
         std::to_string(i % 7) + "\n";
  }
  return t;
}

Key K(int kind, int a, int b, int c = 0) {
  Key k;
  k.kind = kind;
  k.a = a;
  k.b = b;
  k.c = c;
  return k;
}

TEST(McTabCols, RankCandidates) {
  Bench b(Mixed());
  ASSERT_EQ(b.sand->frame.classes[4].nslots, 2);  // "pair" is two numbers
  ASSERT_EQ(b.slot(3, 0).fmt.type, 2);            // "n" is text
  // Candidates: 0 the name column, 1 pair's first number, 2 x, 3 y.
  for (const auto& [c, s] : {std::pair{3, 0}, {4, 0}, {5, 0}, {6, 0}}) {
    dtx::DepCand dc;
    dc.fd.cls = c;
    dc.fd.slot = s;
    b.tp->cands.push_back(dc);
  }
  b.tp->usable[4][0] = 1;
  b.tp->usable[5][0] = 1;
  b.tp->usable[3][0] = 1;
  struct Case {
    int cls, slot;
    mcvec<int> list;
    int tok_mode;
    mcvec<mcvec<Key>> want;
  } cases[] = {
      // A pair whose second key is not planned adds nothing.
      {7, 0, {-1, 1, 3}, 0, {}},
      // A plain text slot adds nothing; in token mode 3 it is a key.
      {7, 0, {0}, 0, {}},
      {7, 0, {0}, 3, {{K(8, 3, 0, 7)}}},
      // A key of the same class by (class, slot), a pair in list order.
      {4, 1, {1, -1, 2, 1}, 0, {{K(0, 4, 0)}, {K(8, 5, 0, 4), K(0, 4, 0)}}},
      // A pair cut short at the end adds nothing.
      {7, 0, {2, -1, 1}, 0, {{K(8, 5, 0, 7)}}},
  };
  for (const Case& c : cases) {
    b.slot(3, 0).tok_mode = c.tok_mode;
    b.tp->deps[static_cast<u64>(c.cls)][static_cast<u64>(c.slot)] = c.list;
    for (const bool flag : {false, true}) {
      const mcvec<TStage> got = dtx::rank_cands(*b.tp, c.cls, c.slot, flag);
      ASSERT_EQ(got.size(), c.want.size());
      for (u64 i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, 28);
        EXPECT_EQ(got[i].num, 16);
        EXPECT_EQ(got[i].byte4, flag ? 1 : 0);
        EXPECT_EQ(got[i].keys, c.want[i]);
      }
    }
  }
}

TEST(McTabCols, ReusePipe) {
  Bench b(Mixed());
  // Classes 5 (x), 6 (y), 7 (z), 8 (w); all planned.
  for (u64 c = 3; c < 9; ++c) b.tp->usable[c].assign(b.tp->usable[c].size(), 1);
  const mcvec<i64>& z = b.sand->fwd.model.values[7][0];
  TStage delta;
  TStage split;
  split.type = 7;
  TStage minus;
  minus.type = 4;
  mcvec<TStage> out;
  // A delta then a context split: only the delta, and no key moved.
  b.slot(6, 0).stages = {delta, split};
  EXPECT_FALSE(dtx::reuse_pipe(*b.tp, z, 6, 7, 0, out));
  EXPECT_EQ(out, (mcvec<TStage>{delta}));
  struct Case {
    Key key;
    int src, dst, offset;
    bool ok;
    Key moved;
  } cases[] = {
      // y keyed on x (one class back): z keyed on y.
      {K(8, 5, 0, 6), 6, 7, 0, true, K(8, 6, 0, 7)},
      // An offset replaces the distance: two classes forward of y is w.
      {K(8, 5, 0, 6), 6, 6, 2, true, K(8, 8, 0, 6)},
      // Moving onto class 2 or below, or past the last class, fails.
      {K(8, 5, 0, 6), 6, 3, 0, false, {}},
      {K(8, 8, 0, 6), 6, 7, 0, false, {}},
      // A distance of 0, or a key onto another class's rows, fails.
      {K(8, 6, 0, 6), 6, 7, 0, false, {}},
      {K(8, 5, 0, 7), 6, 7, 0, false, {}},
      // A slot the new class does not have fails.
      {K(8, 5, 5, 6), 6, 7, 0, false, {}},
      // Keys of another kind fail.
      {K(1, 5, 0), 6, 7, 0, false, {}},
  };
  for (const Case& c : cases) {
    minus.keys = {c.key};
    b.slot(static_cast<u64>(c.src), 0).stages = {minus, delta, split};
    const bool ok =
        dtx::reuse_pipe(*b.tp, b.sand->fwd.model.values[static_cast<u64>(c.dst)][0], c.src, c.dst, c.offset, out);
    EXPECT_EQ(ok, c.ok) << c.key.a << " " << c.dst << " " << c.offset;
    if (!c.ok) continue;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].keys, (mcvec<Key>{c.moved}));
    EXPECT_EQ(out[1], delta);
  }
  // A key onto a slot not planned yet fails.
  b.tp->usable[6][0] = 0;
  minus.keys = {K(8, 5, 0, 6)};
  b.slot(6, 0).stages = {minus};
  EXPECT_FALSE(dtx::reuse_pipe(*b.tp, z, 6, 7, 0, out));
  // A text slot may take a number's place only in token mode 3: the name
  // column (class 3) is text, x (class 5) is not.
  b.tp->usable[6][0] = 1;
  minus.keys = {K(8, 5, 0, 6)};
  b.slot(6, 0).stages = {minus};
  EXPECT_FALSE(dtx::reuse_pipe(*b.tp, z, 6, 5, -2, out));
  mc::ResetState();
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
