#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/numerics/value_formats.h"
#include "coders/mathcodec/regions/fields.h"
#include "coders/mathcodec/table_discovery/fields_columns.h"
#include "tests/mathcodec/fields_builder.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::m2::FF;
using mc::m2::FFld;
using mc::m2::dtx::KeyFit;
using mc::m2::dtx::Sand;
using mc::tv::Fmt;
using mc::tv::Key;
using mc::tv::TStage;
using Streams = mcvec<mcvec<i64>>;

class McFieldsPlan : public ::testing::Test {
 protected:
  void TearDown() override { mc::ResetState(); }
};

// Two decimals, always printed.
Fmt Scaled2() {
  Fmt f;
  f.type = 5;
  f.decimals = f.min_decimals = 2;
  return f;
}

// Deterministic pseudo-random values in [lo, hi].
struct Lcg {
  u64 s;
  i64 next(i64 lo, i64 hi) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return lo + static_cast<i64>((s >> 33) % static_cast<u64>(hi - lo + 1));
  }
};

i64 RoundDiv(i64 n, i64 d) { return (2 * n + d) / (2 * d); }

// ---------------------------------------------------------------------------
// The keyed generator, the radix stage, the ratio fits and the field names.

std::vector<int> Types(const mcvec<TStage>& st) {
  std::vector<int> t;
  for (const TStage& s : st) t.push_back(s.type);
  return t;
}

TEST_F(McFieldsPlan, KeyedGeneratorOffersSubtractionThenRationalFactor) {
  Lcg g{7};
  mcvec<i64> x;
  for (int i = 0; i < 40; ++i) x.push_back(2 * g.next(1, 500));
  struct Case {
    const char* name;
    i64 num;  // y = x * num / den
    i64 den;
    std::vector<int> types;
    i64 i1;
    i64 i2;
  } cases[] = {
      {"ratio 3/2", 3, 2, {16, 4, 25}, 3, 2},
      {"ratio 1", 1, 1, {16, 4}, 0, 0},
      {"ratio 1/100", 1, 100, {16, 4}, 0, 0},
  };
  for (const Case& c : cases) {
    mcvec<i64> key = x;
    if (c.den == 100) {
      for (i64& v : key) v *= 100;
    }
    mcvec<i64> y;
    for (const i64 v : key) y.push_back(v * c.num / c.den);
    const Key k = Key{0, 1, 0};
    const auto gen = mc::m2::dtx::fields_keyed_gen(y.size(), {mc::m2::dtx::key_fit(k, key, y.size())}, true);
    mcvec<TStage> out;
    gen(y, out);
    EXPECT_EQ(Types(out), c.types) << c.name;
    ASSERT_GE(out.size(), 2u) << c.name;
    EXPECT_EQ(out[1].keys, mcvec<Key>{k}) << c.name;
    if (out.size() == 3) {
      EXPECT_EQ(out[2].a, c.i1) << c.name;
      EXPECT_EQ(out[2].b, c.i2) << c.name;
      EXPECT_EQ(out[2].keys, mcvec<Key>{k}) << c.name;
    }
    // Without the switch only the subtraction is offered.
    out.clear();
    mc::m2::dtx::fields_keyed_gen(y.size(), {mc::m2::dtx::key_fit(k, key, y.size())}, false)(y, out);
    EXPECT_EQ(Types(out), (std::vector<int>{16, 4})) << c.name;
  }
}

TEST_F(McFieldsPlan, KeyedGeneratorTakesTheSixBestUsableKeys) {
  Lcg g{11};
  mcvec<i64> y;
  for (int i = 0; i < 50; ++i) y.push_back(g.next(0, 1000));
  mcvec<KeyFit> fits;
  // Eight keys of falling correlation, then one of another length and a
  // constant one, which never count.
  for (int k = 0; k < 8; ++k) {
    mcvec<i64> col;
    for (const i64 v : y) col.push_back(v + g.next(0, 50 * (k + 1) * (k + 1)));
    fits.push_back(mc::m2::dtx::key_fit(Key{0, 1, k + 1}, col, y.size()));
  }
  fits.push_back(mc::m2::dtx::key_fit(Key{0, 1, 20}, mcvec<i64>(y.begin(), y.end() - 1), y.size()));
  fits.push_back(mc::m2::dtx::key_fit(Key{0, 1, 21}, mcvec<i64>(y.size(), 5), y.size()));
  EXPECT_EQ(fits[8].sxx, -1);
  const auto gen = mc::m2::dtx::fields_keyed_gen(y.size(), fits, false);
  mcvec<TStage> out;
  gen(y, out);
  ASSERT_EQ(Types(out), (std::vector<int>{16, 4, 4, 4, 4, 4, 4}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[static_cast<u64>(i) + 1].keys[0].b, i + 1);
  // A column shortened by a stage, or a constant one, gets nothing; a
  // constant one of full length still gets the bucket.
  out.clear();
  gen(mcvec<i64>(y.begin(), y.end() - 1), out);
  EXPECT_TRUE(out.empty());
  gen(mcvec<i64>(y.size(), 3), out);
  EXPECT_EQ(Types(out), (std::vector<int>{16}));
  // No keys: only the bucket.
  out.clear();
  mc::m2::dtx::fields_keyed_gen(y.size(), {}, true)(y, out);
  EXPECT_EQ(Types(out), (std::vector<int>{16}));
}

TEST_F(McFieldsPlan, RadixStageOnShortFractionsOnly) {
  const Fmt s2 = Scaled2();
  Fmt s4 = s2;
  s4.decimals = 4;
  Fmt s5 = s2;
  s5.decimals = 5;
  Fmt s0 = s2;
  s0.decimals = 0;
  const Fmt fixed = Fixed2();
  const auto column = [](i64 m, auto residue) {
    mcvec<i64> c;
    for (i64 i = 0; i < 100; ++i) c.push_back((i + 3) * m + residue(i));
    return c;
  };
  const mcvec<i64> small = column(100, [](i64 i) { return i % 5; });
  // 99 of 100 rows in residues 0..2: 99 % is enough.
  const mcvec<i64> one_off = column(100, [](i64 i) { return i == 50 ? 77 : i % 3; });
  struct Case {
    const char* name;
    const Fmt* f;
    mcvec<i64> col;
    bool made;
    i64 m;
    i64 k;
  } cases[] = {
      {"cents 0..4", &s2, small, true, 100, 5},
      {"one row outside", &s2, one_off, true, 100, 3},
      {"negative values", &s2, column(-100, [](i64 i) { return i % 4; }), true, 100, 4},
      {"four decimals", &s4, column(10000, [](i64 i) { return i % 7; }), true, 10000, 7},
      {"whole numbers (k = 1)", &s2, column(100, [](i64) { return 0; }), false, 0, 0},
      {"residues over half", &s2, column(100, [](i64 i) { return (i * 37) % 100; }), false, 0, 0},
      {"fixed decimal", &fixed, small, false, 0, 0},
      {"no decimals", &s0, small, false, 0, 0},
      {"five decimals", &s5, small, false, 0, 0},
      {"empty", &s2, {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    TStage st;
    EXPECT_EQ(mc::m2::dtx::radix_stage(*c.f, c.col, st), c.made) << c.name;
    if (!c.made) continue;
    EXPECT_EQ(st.type, 27) << c.name;
    EXPECT_TRUE(st.flag) << c.name;
    EXPECT_EQ(st.a, c.m) << c.name;
    EXPECT_EQ(st.b, c.k) << c.name;
  }
}

// amount, qty and rate = amount / qty rounded, which only rate can be
// predicted from (qty is too large for amount / rate to give it back).
struct RateCols {
  mcvec<mcvec<i64>> cols;
};
RateCols RateColumns(u64 rows) {
  Lcg g{3};
  RateCols r;
  r.cols.resize(3);
  for (u64 i = 0; i < rows; ++i) {
    const i64 amount = g.next(100, 999);
    const i64 qty = g.next(10, 99);
    r.cols[0].push_back(amount);
    r.cols[1].push_back(qty);
    r.cols[2].push_back(RoundDiv(amount, qty));
  }
  return r;
}

TEST_F(McFieldsPlan, RatioFitsNeedThirtyTwoRows) {
  const mcvec<u8> numeric(3, 1);
  for (const u64 rows : {31u, 32u, 200u}) {
    const RateCols r = RateColumns(rows);
    const auto fits = mc::m2::dtx::ratio_fits(r.cols, r.cols, numeric, rows);
    if (rows < 32) {
      EXPECT_TRUE(fits.empty()) << rows;
      continue;
    }
    ASSERT_EQ(fits.size(), 1u) << rows;
    ASSERT_EQ(fits.count(2), 1u) << rows;
    EXPECT_EQ(fits.at(2).y, 0);
    EXPECT_EQ(fits.at(2).x, 1);
    EXPECT_EQ(fits.at(2).c, 1);
  }
  // A token slot takes no part: without qty no pair is left.
  const RateCols r = RateColumns(200);
  EXPECT_TRUE(mc::m2::dtx::ratio_fits(r.cols, r.cols, {1, 0, 1}, 200).empty());
}

// ---------------------------------------------------------------------------
// Whole frames: JSON records built by hand as fields discovery would see
// them, planned, then coded and decoded by the fields kind.

struct Field {
  std::string key;
  int cls;
  int slot;
  bool quoted;
};

struct Records {
  std::vector<Field> fields;
  std::vector<std::vector<const Fmt*>> classes;  // formats of classes 1..
  // Per record: (field, value text) in record order.
  std::vector<std::vector<std::pair<int, std::string>>> recs;
  bool gap_mode = false;
};

struct Planned {
  FF ff;
  std::string text;
  mc::tv::Frame frame;  // the frame as planned, in slot order
};

std::string GapAfter(u64 r) { return r % 5 == 4 ? "\n# note " + std::to_string(r) + "\n" : "\n"; }

// The region text, the program before planning and the record template ids.
FF Skeleton(const Records& rs, std::string& text, mcvec<i64>& ids) {
  FF ff;
  ff.nrec = rs.recs.size();
  ff.flags = rs.gap_mode ? 2 : 1;
  ff.sep = rs.gap_mode ? "" : "\n";
  ff.wraps = {{1, "{", "}"}};
  for (const Field& f : rs.fields) {
    ff.fields.push_back(FieldLit("\"" + f.key + "\": " + (f.quoted ? "\"" : ""), f.quoted ? "\"" : "", f.cls, f.slot));
  }
  std::map<std::vector<int>, i64> tpl_of;
  for (u64 r = 0; r < rs.recs.size(); ++r) {
    std::vector<int> list;
    text += "{";
    for (u64 m = 0; m < rs.recs[r].size(); ++m) {
      const auto& [f, value] = rs.recs[r][m];
      list.push_back(f);
      if (m > 0) text += ", ";
      text += ff.fields[static_cast<u64>(f)].name + value + ff.fields[static_cast<u64>(f)].close;
    }
    text += "}";
    text += rs.gap_mode ? GapAfter(r) : "\n";
    const auto [at, fresh] = tpl_of.emplace(list, static_cast<i64>(ff.tpls.size()));
    // A record of one member has no member separator.
    if (fresh) ff.tpls.push_back({0, list.size() > 1 ? ", " : "", mcvec<int>(list.begin(), list.end())});
    ids.push_back(at->second);
  }
  mc::tv::Frame f;
  const Fmt i = Int();
  const Fmt tok = Token(0, 1);
  f.classes.push_back(rs.gap_mode ? Columns({&i, &tok}) : Columns({&i}));
  for (const auto& fmts : rs.classes) f.classes.push_back(Columns(fmts));
  for (u64 c = 0; c < f.classes.size(); ++c) f.order.push_back(static_cast<int>(c));
  ff.frame = Reparse(f, 0);
  ff.derive();
  return ff;
}

// Plans the records' frame in a sandbox as fields discovery does, then
// orders classes and slots and writes the program.
Planned Plan(const Records& rs) {
  Planned p;
  mcvec<i64> ids;
  FF ff = Skeleton(rs, p.text, ids);
  auto sb = std::make_unique<Sand>();
  sb->frame = ff.frame;
  mc::tv::Decoder& d = sb->fwd.model;
  mc::m2::fields_setup_rows(ff, ids, d);
  d.values[0][0] = ids;
  const u64 classes = ff.frame.classes.size();
  mcvec<mcvec<mcvec<std::string_view>>> texts(classes);
  for (u64 c = 0; c < classes; ++c) texts[c].resize(static_cast<u64>(ff.frame.classes[c].nslots));
  for (const auto& rec : rs.recs) {
    for (const auto& [f, value] : rec) {
      const Field& fl = rs.fields[static_cast<u64>(f)];
      texts[static_cast<u64>(fl.cls)][static_cast<u64>(fl.slot)].push_back(value);
    }
  }
  mc::m2::dtx::FieldTokens tokens(classes);
  for (u64 c = 1; c < classes; ++c) {
    mc::tv::ParsedClass parsed;
    mc::m2::KindFields::fields_parse_class(ff.frame.classes[c], texts[c], d.rows[c].size(), parsed);
    tokens[c] = parsed.tokens;
    for (u64 s = 0; s < parsed.values.size(); ++s) {
      if (parsed.tokens[s].empty()) d.values[c][s] = parsed.values[s];
    }
  }
  mcvec<std::string> gaps;
  for (u64 r = 0; r < rs.recs.size(); ++r) gaps.push_back(GapAfter(r));
  mc::m2::dtx::plan_fields(*sb, rs.recs.size(), rs.gap_mode ? &gaps : nullptr, tokens);

  mc::tv::Frame planned = sb->frame;
  p.frame = planned;
  mcvec<int> order;
  EXPECT_TRUE(mc::m2::dtx::topo_order(planned, order));
  EXPECT_EQ(order.empty() ? -1 : order[0], 0);
  planned.order = order;
  for (u64 c = 0; c < classes; ++c) {
    mcvec<int> slots;
    EXPECT_TRUE(mc::m2::dtx::slot_order(planned, static_cast<int>(c), slots)) << c;
    planned.classes[c].steps.clear();
    for (const int s : slots) planned.classes[c].steps.emplace_back(1, s);
  }
  ff.frame = Reparse(planned, 0);
  ff.derive();
  mc::m2::W2 w{ff.b, ff.s};
  mc::m2::write_fields_prog(w, ff, mc::m2::dtx::wr_text_body(ff.frame));
  ff.ver = 1;
  ff.has_prog = true;
  p.ff = ff;
  return p;
}

const mcvec<TStage>& StagesOf(const Planned& p, int c, int s) {
  return mc::m2::dtx::slot_at(p.frame.classes[static_cast<u64>(c)], static_cast<u64>(s)).stages;
}

bool HasStage(const mcvec<TStage>& st, int type) {
  return std::any_of(st.begin(), st.end(), [type](const TStage& s) { return s.type == type; });
}

// Every key of every stage names a slot the decoder has by then: never the
// gap slot, no token slot outside mode 3, the template number only from
// the gaps (kind 0) or through the records (kind 8).
void ExpectKeysOnDecidedSlots(const Planned& p, const char* name) {
  mc::tv::Frame fr = p.frame;
  for (u64 c = 0; c < fr.classes.size(); ++c) {
    for (int s = 0; s < fr.classes[c].nslots; ++s) {
      for (const TStage& st : mc::m2::dtx::slot_at(fr.classes[c], static_cast<u64>(s)).stages) {
        for (const Key& k : st.keys) {
          const mc::tv::Slot& named = mc::m2::dtx::slot_at(fr.classes[static_cast<u64>(k.a)], k.b);
          EXPECT_TRUE(named.fmt.type != 2 || named.tok_mode == 3) << name << ": " << c << "/" << s;
          EXPECT_FALSE(k.a == 0 && k.b == 1) << name << ": " << c << "/" << s;
          if (k.a == 0 && k.kind != 8) { EXPECT_TRUE(c == 0 && s == 1 && k.kind == 0) << name << ": " << c << "/" << s; }
        }
      }
    }
  }
}

// Codes the planned region with the fields kind and decodes it through the
// payload decoder; the bytes must come back.
void ExpectRoundTrip(const Planned& p, const char* name) {
  ExpectKeysOnDecidedSlots(p, name);
  const mc::m2::KindFields kind;
  Streams streams;
  kind.forward(p.ff, reinterpret_cast<const u8*>(p.text.data()), p.text.size(), streams);
  mc::m2::Region region;
  region.len = p.text.size();
  region.kind = 11;
  FF body;
  body.ver = 1;
  region.prog = std::make_shared<FF>(body);
  region.body = {1};
  const std::vector<u8> payload = BuildPayload({region}, streams);
  std::string out(p.text.size(), '\0');
  ASSERT_TRUE(mkav::mathcodec::Decode(payload.data(), payload.size(), reinterpret_cast<u8*>(out.data()),
                                      out.size()))
      << name;
  EXPECT_TRUE(out == p.text) << name;
}

// Class 1 (every record): id, amount, qty, rate = amount / qty; class 2
// (two records in three): paid = amount, and a tag; class 3 (every other
// record): a price with cents 0..3. The tag is one of 60 product names, or
// with `few_tags` one of four words.
Records Shop(bool gap_mode, bool few_tags = false) {
  static const Fmt kI = Int();
  static const Fmt kTok = Token(0, 1);
  static const Fmt kPrice = Scaled2();
  const Fmt* i = &kI;
  const Fmt* tok = &kTok;
  const Fmt* price = &kPrice;
  Records rs;
  rs.gap_mode = gap_mode;
  rs.fields = {{"id", 1, 0, false},   {"amount", 1, 1, false}, {"qty", 1, 2, false}, {"rate", 1, 3, false},
               {"paid", 2, 0, false}, {"tag", 2, 1, true},     {"price", 3, 0, false}};
  rs.classes = {{i, i, i, i}, {i, tok}, {price}};
  Lcg g{5};
  for (int r = 0; r < 240; ++r) {
    const i64 amount = g.next(100, 999);
    const i64 qty = g.next(10, 99);
    std::vector<std::pair<int, std::string>> rec = {{0, std::to_string(r + 1)},
                                                    {1, std::to_string(amount)},
                                                    {2, std::to_string(qty)},
                                                    {3, std::to_string(RoundDiv(amount, qty))}};
    if (r % 3 != 0) {
      rec.emplace_back(4, std::to_string(amount));
      const i64 k = g.next(0, few_tags ? 3 : 59);
      rec.emplace_back(5, few_tags ? std::string("tag") + static_cast<char>('a' + k)
                                   : "product-" + std::to_string(k * k % 997));
    }
    if (r % 2 == 0) {
      char buf[256];
      const char* end = mc::tv::render_value(*price, g.next(1, 999) * 100 + g.next(0, 3), false, buf);
      rec.emplace_back(6, std::string(buf, static_cast<u64>(end - buf)));
    }
    rs.recs.push_back(rec);
  }
  return rs;
}

TEST_F(McFieldsPlan, PlannedRecordsCodeAndDecodeBitForBit) {
  struct Case {
    const char* name;
    bool gap_mode;
    bool few_tags;
  } cases[] = {{"separator mode", false, false}, {"gap mode", true, false}, {"four tags", false, true}};
  for (const Case& c : cases) {
    const char* name = c.name;
    const bool gap_mode = c.gap_mode;
    const Planned p = Plan(Shop(gap_mode, c.few_tags));
    // rate is predicted from amount and qty of its own class.
    const mcvec<TStage>& rate = StagesOf(p, 1, 3);
    ASSERT_FALSE(rate.empty()) << name;
    EXPECT_EQ(rate[0].type, 26) << name;
    EXPECT_EQ(rate[0].a, 1) << name;
    EXPECT_EQ(rate[0].keys, (mcvec<Key>{Key{0, 1, 1}, Key{0, 1, 2}})) << name;
    // paid repeats amount, which reaches class 2 through the records.
    const mcvec<TStage>& paid = StagesOf(p, 2, 0);
    const bool keyed = std::any_of(paid.begin(), paid.end(), [](const TStage& s) {
      return (s.type == 4 || s.type == 25) && !s.keys.empty() && s.keys[0] == Key{8, 1, 1, 2};
    });
    EXPECT_TRUE(keyed) << name;
    // The price's cents fit a radix stage.
    const mcvec<TStage>& price = StagesOf(p, 3, 0);
    ASSERT_FALSE(price.empty()) << name;
    EXPECT_EQ(price[0].type, 27) << name;
    // The product names are a dictionary, four words are not; the gaps
    // are one in gap mode.
    EXPECT_EQ(mc::m2::dtx::slot_at(p.frame.classes[2], 1).tok_mode == 3,
              !c.few_tags)
        << name;
    if (gap_mode) { EXPECT_EQ(mc::m2::dtx::slot_at(p.frame.classes[0], 1).tok_mode, 3); }
    ExpectRoundTrip(p, name);
  }
}

// total = qty x price: price qualifies with (total, qty) and qty with
// (total, price); neither can follow the other, so both lose the stage.
TEST_F(McFieldsPlan, RatioSlotsKeyedOnEachOtherLoseTheirStages) {
  static const Fmt kI = Int();
  const Fmt* i = &kI;
  Records rs;
  rs.fields = {{"total", 1, 0, false}, {"qty", 1, 1, false}, {"price", 1, 2, false}, {"note", 2, 0, false}};
  rs.classes = {{i, i, i}, {i}};
  Lcg g{9};
  mcvec<mcvec<i64>> cols(3);
  for (int r = 0; r < 120; ++r) {
    const i64 qty = g.next(1, 40);
    const i64 price = g.next(100, 5000);
    cols[0].push_back(qty * price);
    cols[1].push_back(qty);
    cols[2].push_back(price);
    std::vector<std::pair<int, std::string>> rec = {
        {0, std::to_string(qty * price)}, {1, std::to_string(qty)}, {2, std::to_string(price)}};
    if (r % 2 == 0) rec.emplace_back(3, std::to_string(g.next(0, 9)));
    rs.recs.push_back(rec);
  }
  const auto fits = mc::m2::dtx::ratio_fits(cols, cols, {1, 1, 1}, 120);
  ASSERT_EQ(fits.size(), 2u);
  EXPECT_EQ(fits.at(1).y, 0);
  EXPECT_EQ(fits.at(1).x, 2);
  EXPECT_EQ(fits.at(2).y, 0);
  EXPECT_EQ(fits.at(2).x, 1);
  const Planned p = Plan(rs);
  for (int s = 0; s < 3; ++s) EXPECT_FALSE(HasStage(StagesOf(p, 1, s), 26)) << s;
  ExpectRoundTrip(p, "total, qty, price");
}

// A class of 31 rows gets no ratio stage even where the data has one.
TEST_F(McFieldsPlan, SmallClassGetsNoRatioStage) {
  Records rs = Shop(false);
  rs.recs.resize(31);
  const Planned p = Plan(rs);
  EXPECT_FALSE(HasStage(StagesOf(p, 1, 3), 26));
  ExpectRoundTrip(p, "31 records");
}

// A ratio keyed on a slot with a radix stage reads that slot's published
// (radix) column, and the key slot keeps its radix stage.
TEST_F(McFieldsPlan, RatioOnRadixKeyReadsThePublishedColumn) {
  static const Fmt kI = Int();
  static const Fmt kPrice = Scaled2();
  Records rs;
  rs.fields = {{"amount", 1, 0, false}, {"qty", 1, 1, false}, {"rate", 1, 2, false}, {"note", 2, 0, false}};
  rs.classes = {{&kPrice, &kI, &kI}, {&kI}};
  Lcg g{13};
  for (int r = 0; r < 100; ++r) {
    // As amount and qty of Shop: amount / rate does not give qty back.
    const i64 whole = g.next(25, 249);
    const i64 cents = g.next(0, 3);
    const i64 qty = g.next(10, 99);
    char buf[256];
    const char* end = mc::tv::render_value(kPrice, whole * 100 + cents, false, buf);
    // The radix column holds whole x 4 + cents.
    std::vector<std::pair<int, std::string>> rec = {{0, std::string(buf, static_cast<u64>(end - buf))},
                                                    {1, std::to_string(qty)},
                                                    {2, std::to_string(RoundDiv(whole * 4 + cents, qty))}};
    if (r % 2 == 0) rec.emplace_back(3, std::to_string(g.next(0, 9)));
    rs.recs.push_back(rec);
  }
  const Planned p = Plan(rs);
  const mcvec<TStage>& rate = StagesOf(p, 1, 2);
  ASSERT_FALSE(rate.empty());
  EXPECT_EQ(rate[0].type, 26);
  EXPECT_EQ(rate[0].keys, (mcvec<Key>{Key{6, 1, 0}, Key{0, 1, 1}}));
  const mcvec<TStage>& amount = StagesOf(p, 1, 0);
  ASSERT_FALSE(amount.empty());
  EXPECT_EQ(amount[0].type, 27);
  ExpectRoundTrip(p, "radix key");
}

// A column whose size depends on the record's shape is split by the
// template number, the last context key every numeric slot is offered.
TEST_F(McFieldsPlan, TemplateNumberSplitsAShapeDependentColumn) {
  static const Fmt kI = Int();
  Records rs;
  rs.fields = {{"v", 1, 0, false}, {"x", 2, 0, false}};
  rs.classes = {{&kI}, {&kI}};
  Lcg g{17};
  for (int r = 0; r < 400; ++r) {
    const bool with_x = g.next(0, 1) == 1;
    std::vector<std::pair<int, std::string>> rec = {
        {0, std::to_string(with_x ? g.next(0, 9) : g.next(100000, 999999))}};
    if (with_x) rec.emplace_back(1, std::to_string(g.next(0, 3)));
    rs.recs.push_back(rec);
  }
  const Planned p = Plan(rs);
  const mcvec<TStage>& v = StagesOf(p, 1, 0);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().type, 7);
  EXPECT_EQ(v.back().keys, (mcvec<Key>{Key{8, 0, 0, 1}}));
  ExpectRoundTrip(p, "template context");
}

TEST_F(McFieldsPlan, FieldKeyNamesKindOneFieldsWithTheirTail) {
  const mcvec<FFld> fields = {FieldChild("price", 1, 0), FieldLit("\"id\": ", "", 1, 1),
                              FieldLit(" tag=\"", "\"", 2, 0)};
  const mcvec<int> list = {2, 0, 1};
  EXPECT_EQ(mc::m2::dtx::field_key(fields, list, 0), " tag=\"|\"");
  EXPECT_EQ(mc::m2::dtx::field_key(fields, list, 1), "price");
  EXPECT_EQ(mc::m2::dtx::field_key(fields, list, 2), "\"id\": |");
  EXPECT_EQ(Message([&] { mc::m2::dtx::field_key(fields, list, 3); }), "index out of range");
  EXPECT_EQ(Message([&] { mc::m2::dtx::field_key(fields, {5}, 0); }), "index out of range");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
