#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "coders/mathcodec/model/value_decoder.h"
#include "coders/mathcodec/numerics/soft_float.h"
#include "tests/mathcodec/stream_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mctest::Message;

tv::Cls Class(int slots, mcvec<int> latents) {
  tv::Cls c;
  c.nslots = slots;
  for (int s = 0; s < slots; ++s) {
    tv::Part part;
    part.lit = false;
    c.slot_parts.push_back(static_cast<int>(c.parts.size()));
    c.parts.push_back(part);
  }
  c.lat_kinds = std::move(latents);
  c.lat_args.resize(c.lat_kinds.size());
  return c;
}

tv::Key K(int kind, int a, int b = 0, int c = 0, int d = 0) { return tv::Key{kind, a, b, c, d}; }

// Two classes of three slots over a source that is never read.
struct Fixture {
  tv::Frame frame;
  u8 byte = 0;
  tv::Src src = tv::Src::placeholder(&byte);
  tv::Decoder d{frame, src};

  Fixture() {
    frame.classes = {Class(3, {0, 1, 0}), Class(3, {})};
    frame.ncls = 2;
    d.size_to_frame();
  }
};

TEST(McDecoderKeys, StoredAndDerivedColumns) {
  Fixture f;
  tv::Decoder& d = f.d;
  d.values[0][1] = {4, 5};
  d.raw[0][2] = {0, -15, 16, 1000, 1 << 30, std::numeric_limits<i64>::min()};
  d.inter[1][0] = {9};
  d.lat_i[0][0] = {7, 7, 8, 8, 7};
  d.lat_i[0][2] = {1, 1, 1, 1, 1};
  d.lat_d[0][1] = {0x3FF0000000000000};
  EXPECT_EQ(&d.rI(K(0, 0, 1)), &d.values[0][1]);
  EXPECT_EQ(&d.rI(K(1, 0, 2)), &d.raw[0][2]);
  EXPECT_EQ(&d.rI(K(6, 1, 0)), &d.inter[1][0]);
  EXPECT_EQ(&d.rI(K(4, 0, 0)), &d.lat_i[0][0]);
  EXPECT_EQ(&d.rD(K(4, 0, 1)), &d.lat_d[0][1]);
  EXPECT_EQ(d.rI(K(2, 0, 2)), (mcvec<i64>{0, 15, 21, 26, 40, 40}));
  EXPECT_EQ(d.rI(K(3, 0, 2)), (mcvec<i64>{0, 0, 15, 21, 26, 40}));
  // Every kind-0 latent of the class takes part in the change groups.
  EXPECT_EQ(d.rI(K(5, 0)), (mcvec<i64>{0, 0, 1, 1, 2}));
  EXPECT_TRUE(d.rI(K(5, 1)).empty());
  // A derived column is built once.
  const mcvec<i64>* cached = &d.rI(K(2, 0, 2));
  EXPECT_EQ(&d.rI(K(2, 0, 2)), cached);
  EXPECT_EQ(d.cache.size(), 4u);

  EXPECT_EQ(Message([&] { d.rI(K(9, 0)); }), "bad key resolve");
  EXPECT_EQ(Message([&] { d.rI(K(-1, 0)); }), "bad key resolve");
  EXPECT_EQ(Message([&] { d.rD(K(0, 0, 1)); }), "real key must be a latent");
  EXPECT_EQ(Message([&] { d.rI(K(0, 2, 0)); }), "index out of range");
  EXPECT_EQ(Message([&] { d.rI(K(0, 0, 3)); }), "index out of range");
  EXPECT_EQ(Message([&] { d.rI(K(4, 1, 0)); }), "index out of range");
  EXPECT_EQ(Message([&] { d.rD(K(4, 0, -1)); }), "index out of range");
  EXPECT_EQ(Message([&] { d.rows_of(2); }), "index out of range");
}

TEST(McDecoderKeys, SameLineValues) {
  Fixture f;
  tv::Decoder& d = f.d;
  d.rows[0] = {0, 2, 5};
  d.rows[1] = {0, 2, 5};
  d.values[0][0] = {10, 20, 50};
  // Equal row lists: the stored column itself.
  EXPECT_EQ(&d.rI(K(8, 0, 0, 1)), &d.values[0][0]);
  // Class 1 on other lines: a walk over both lists, 0 where class 0 has no
  // row, equal lines sharing one row.
  d.rows[1] = {1, 2, 2, 5, 7};
  EXPECT_EQ(d.rI(K(8, 0, 0, 1)), (mcvec<i64>{0, 20, 20, 50, 0}));
  // With a line table, each line looks its row up.
  Fixture g;
  g.d.rows[0] = {0, 2, 5};
  g.d.rows[1] = {1, 2, 5, 6};
  g.d.values[0][0] = {10, 20, 50};
  g.d.lines = 7;
  g.d.line_row[0] = {0, -1, 1, -1, -1, 2, 1};
  EXPECT_EQ(g.d.rI(K(8, 0, 0, 1)), (mcvec<i64>{0, 20, 50, 0}));
  // Whole classes share the region's lines.
  Fixture h;
  h.d.whole = {1, 1};
  h.d.all_lines = {0, 1};
  h.d.values[0][0] = {3, 4};
  EXPECT_EQ(&h.d.rI(K(8, 0, 0, 1)), &h.d.values[0][0]);
  EXPECT_EQ(&h.d.rows_of(1), &h.d.all_lines);
}

// Derived columns of the row lists are charged to the block's value
// budget: the program chooses how many distinct keys ask for one.
TEST(McDecoderKeys, DerivedColumnsAreCharged) {
  Fixture f;
  tv::Decoder& d = f.d;
  d.rows[0] = {0, 2, 5};
  d.rows[1] = {1, 2, 2, 5, 7};
  d.lines = 8;
  d.values[0][0] = {10, 20, 50};
  d.values[1][0] = {1, 1, 1, 1, 1};
  d.values[1][1] = {2, 2, 2, 2, 2};
  f.src.budget = f.src.used + 5 + 3 + 2 * 8;
  EXPECT_EQ(d.rI(K(8, 0, 0, 1)).size(), 5u);
  EXPECT_EQ(d.rI(K(7, 0, 1, 0, 1)).size(), 3u);
  // The cache serves a repeated key without a charge.
  EXPECT_EQ(d.rI(K(8, 0, 0, 1)).size(), 5u);
  EXPECT_EQ(Message([&] { d.rI(K(8, 0, 1, 1)); }), "index out of range");
}

TEST(McDecoderKeys, SpanStarts) {
  Fixture f;
  tv::Decoder& d = f.d;
  // Class 0: three rows on line 0, two on line 1. Class 1 links pairs
  // (p, q) of 1-based positions within its line.
  d.lines = 2;
  d.rows[0] = {0, 0, 0, 1, 1};
  d.rows[1] = {0, 0, 1, 1};
  d.values[1][0] = {1, 3, 2, 2};
  d.values[1][1] = {3, 2, 1, 3};
  // Row 2 of line 0 links to row 0 (pair 1, 3) and to row 1 (pair 3, 2): the
  // smaller wins; row 1 of line 1 links to row 0 of it; pair (2, 3) on line 1
  // is past its two rows.
  EXPECT_EQ(d.rI(K(7, 0, 1, 0, 1)), (mcvec<i64>{-1, -1, 0, -1, 3}));
}

TEST(McDecoderKeys, Products) {
  Fixture f;
  tv::Decoder& d = f.d;
  d.values[0][0] = {2, 3, 4};
  d.values[0][1] = {5, 6, 7};
  d.values[0][2] = {std::numeric_limits<i64>::max(), 1};
  tv::TStage st;
  st.keys = {K(0, 0, 0), K(0, 0, 1)};
  mcvec<i64> q;
  d.prodQ(st, 3, q, -1);
  EXPECT_EQ(q, (mcvec<i64>{-10, -18, -28}));
  d.prodQ(tv::TStage{}, 2, q, 7);
  EXPECT_EQ(q, (mcvec<i64>{7, 7}));
  st.keys.push_back(K(0, 0, 2));
  EXPECT_EQ(Message([&] { d.prodQ(st, 3, q, 1); }), "index out of range");
  d.prodQ(st, 1, q, 2);
  EXPECT_EQ(q, (mcvec<i64>{static_cast<i64>(u64{20} * static_cast<u64>(std::numeric_limits<i64>::max()))}));

  mcvec<i64> num;
  mcvec<i64> den;
  st.list_a = {1, 0};
  d.unit_ratio(st, 1, 2, num, den);
  EXPECT_EQ(num, (mcvec<i64>{5, 6}));
  EXPECT_EQ(den, (mcvec<i64>{std::numeric_limits<i64>::max(), 1}));
  st.list_a = {1};
  EXPECT_EQ(Message([&] { d.unit_ratio(st, 1, 2, num, den); }), "index out of range");
}

TEST(McDecoderKeys, NeedsFollowStageKeys) {
  Fixture f;
  tv::TStage st;
  st.keys = {K(1, 1, 2), K(3, 0, 0), K(6, 0, 1), K(0, 1, 1), K(2, 5, 0), K(6, 0, 7)};
  f.frame.classes[1].parts[0].slot.stages2 = {st};
  f.d.init_need();
  EXPECT_EQ(f.d.need_raw, (mcvec<mcvec<u8>>{{1, 0, 0}, {0, 0, 1}}));
  EXPECT_EQ(f.d.need_inter, (mcvec<mcvec<u8>>{{0, 1, 0}, {0, 0, 0}}));
  EXPECT_TRUE(f.d.need_done);
}

// A decoder of one class with one slot over streams written in order.
struct StreamCase {
  tv::Frame frame;
  mctest::Container container;
  tv::Src src;
  tv::Decoder d;

  StreamCase(const tv::Slot& slot, const std::vector<mcvec<i64>>& streams, mcvec<int> latents = {},
             std::array<int, 3> latent_args = {})
      : frame(OneSlot(slot, std::move(latents), latent_args)),
        container(Write(streams)),
        src(container.source(1 << 20)),
        d(frame, src) {
    d.size_to_frame();
  }

  static tv::Frame OneSlot(const tv::Slot& slot, mcvec<int> latents, std::array<int, 3> args) {
    tv::Frame f;
    f.len = 1 << 20;
    f.classes = {Class(1, std::move(latents))};
    f.classes[0].parts[0].slot = slot;
    for (auto& a : f.classes[0].lat_args) a = args;
    return f;
  }
  static mctest::Container Write(const std::vector<mcvec<i64>>& streams) {
    mctest::StreamBuilder b;
    for (const mcvec<i64>& s : streams) b.plain(s);
    mctest::Container c = b.finish();
    c.pad();
    return c;
  }
};

mcvec<i64> Bytes(const std::string& text) { return mcvec<i64>(text.begin(), text.end()); }

std::string TokenText(const tv::TokCol& tc, u64 row) {
  return std::string(tc.bytes.begin() + tc.off[row], tc.bytes.begin() + tc.off[row] + tc.len[row]);
}

TEST(McDecoderSlots, ExceptionRowsAscendAndStayBelowN) {
  tv::Slot slot;
  slot.fmt.exceptions = 1;
  const mcvec<i64> main(6, 1);
  struct Case {
    mcvec<i64> rows;
    std::string message;
  };
  const Case cases[] = {
      {{}, ""}, {{3, 2}, ""}, {{3, 0, 2}, "index out of range"}, {{6}, "index out of range"}, {{-1}, "index out of range"},
  };
  for (const Case& c : cases) {
    const mcvec<i64> lens(c.rows.size(), 1);
    StreamCase sc(slot, {main, c.rows, lens, Bytes("xyz")});
    EXPECT_EQ(mctest::Message([&] { sc.d.decode_slot(0, 0, 6); }), c.message);
    if (c.message.empty()) {
      EXPECT_EQ(sc.d.nz[0][0].has_exc, 1);
    }
  }
}

TEST(McDecoderSlots, TokenModes) {
  tv::Slot slot;
  slot.fmt.type = 2;
  // Mode 2 over "a", LF, LF, "bc": a, an empty token, bc.
  slot.tok_mode = 2;
  StreamCase lines(slot, {Bytes("a\n\nbc")});
  lines.d.decode_slot(0, 0, 3);
  EXPECT_EQ(TokenText(lines.d.toks[0][0], 0), "a");
  EXPECT_EQ(TokenText(lines.d.toks[0][0], 1), "");
  EXPECT_EQ(TokenText(lines.d.toks[0][0], 2), "bc");
  // Mode 1: a token past the dictionary bytes is refused.
  slot.tok_mode = 1;
  StreamCase dict(slot, {Bytes("abcd"), {1, 3}, {1, 0, 1}});
  dict.d.decode_slot(0, 0, 3);
  EXPECT_EQ(TokenText(dict.d.toks[0][0], 0), "bcd");
  EXPECT_EQ(TokenText(dict.d.toks[0][0], 1), "a");
  StreamCase past(slot, {Bytes("abcd"), {1, 9}, {1}});
  EXPECT_EQ(mctest::Message([&] { past.d.decode_slot(0, 0, 1); }), "index out of range");
  // Mode 3: first occurrences and back references, one context.
  slot.tok_mode = 3;
  slot.tok_byte = 0;
  StreamCase firsts(slot, {{0, 0, 1, 2, 0, 1}, {'a', 0, 'b', 0, 'c', 0}});
  firsts.d.decode_slot(0, 0, 6);
  EXPECT_EQ(firsts.d.values[0][0], (mcvec<i64>{0, 1, 0, 1, 2, 0}));
  EXPECT_EQ(TokenText(firsts.d.toks[0][0], 4), "c");
  StreamCase ahead(slot, {{0, 3, 1, 2, 0, 1}, {'a', 0, 'b', 0, 'c', 0}});
  EXPECT_EQ(mctest::Message([&] { ahead.d.decode_slot(0, 0, 6); }), "bad token index");
  StreamCase cut(slot, {{0, 0}, {'a', 'b', 0, 'c'}});
  EXPECT_EQ(mctest::Message([&] { cut.d.decode_slot(0, 0, 2); }), "token dictionary truncated");
  // Pads: 19 is two spaces before and three after; 64 is refused.
  slot.tok_flags = 1;
  StreamCase padded(slot, {{0}, {19}, {'t', 0}});
  padded.d.decode_slot(0, 0, 1);
  EXPECT_EQ(TokenText(padded.d.toks[0][0], 0), "  t   ");
  StreamCase too_wide(slot, {{0}, {64}, {'t', 0}});
  EXPECT_EQ(mctest::Message([&] { too_wide.d.decode_slot(0, 0, 1); }), "bad token pad");
}

u64 F32(u32 bits) { return mcf::from_f32(bits); }

// Binary32 values behind decimal columns: the search radius follows the
// digits, ranks pick among the candidates, exceptions give values outright.
TEST(McDecoderSlots, FloatLatents) {
  const tv::Slot value;
  constexpr u32 k125 = 0x3FA00000;  // 1.25f
  // 7 digits: radius 4, one candidate per row, no rank stream.
  StreamCase seven(value, {{}, {}}, {2}, {0, 7, 0});
  seven.d.values[0][0] = {12500000, 12500000};
  seven.d.decode_latent(0, 0, 2);
  EXPECT_EQ(seven.d.lat_d[0][0], (mcvec<i64>(2, static_cast<i64>(F32(k125)))));
  // 2 digits: radius 160, 321 candidates, ranks of width 8 capped at 320;
  // a negative value has none until an exception gives it one.
  StreamCase two(value, {{0, 160, 400}, {3}, {0x40490FDB}}, {2}, {0, 2, 1});
  two.d.values[0][0] = {125, 125, 125, -5};
  two.d.decode_latent(0, 0, 4);
  EXPECT_EQ(two.d.lat_d[0][0], (mcvec<i64>{static_cast<i64>(F32(k125 - 160)), static_cast<i64>(F32(k125)),
                                            static_cast<i64>(F32(k125 + 160)), static_cast<i64>(F32(0x40490FDB))}));
  // 6 digits: radius 8, nine candidates, ranks of width 4; a rank past the
  // candidates gives NaN.
  StreamCase six(value, {{4, 9}, {}, {}}, {2}, {0, 6, 0});
  six.d.values[0][0] = {1250000, 1250000};
  six.d.decode_latent(0, 0, 2);
  EXPECT_EQ(six.d.lat_d[0][0], (mcvec<i64>{static_cast<i64>(F32(k125)), static_cast<i64>(mcf::kNaN)}));
  // An exception row at or past n, and a source slot past the class.
  StreamCase past(value, {{2}, {0}}, {2}, {0, 7, 0});
  past.d.values[0][0] = {12500000, 12500000};
  EXPECT_EQ(mctest::Message([&] { past.d.decode_latent(0, 0, 2); }), "index out of range");
  StreamCase no_source(value, {{}, {}}, {2}, {1, 7, 0});
  EXPECT_EQ(mctest::Message([&] { no_source.d.decode_latent(0, 0, 0); }), "index out of range");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
