#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "coders/mathcodec/mathcodec_decoder.h"
#include "tests/mathcodec/stream_builder.h"

namespace mc {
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

}  // namespace
}  // namespace mc
