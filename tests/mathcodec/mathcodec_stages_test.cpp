/*
 * Runs single coding stages forward and back and expects the column to return unchanged, with
 * hand-worked codes, damaged side data and the integer division rules checked next to that. A
 * Bench holds the forward half: forward rewrites the column in place and returns the side streams
 * the stage produced. Its inverse packs those streams into container bytes through Packed, opens a
 * source over them and lets a Decoder undo the stage. Side streams are matched by position, so a
 * hand-written list must keep the stage's order. Two tests switch the global g_fixup on and set it
 * back to false before they end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec_decoder.h"
#include "coders/mathcodec/mathcodec_emit.h"
#include "coders/mathcodec/mathcodec_pack.h"
#include "coders/mathcodec/mathcodec_prog.h"
#include "coders/mathcodec/mathcodec_stages.h"
#include "coders/mathcodec/mathcodec_tls.h"
#include "tests/mathcodec/stream_builder.h"

namespace mctest {
namespace {

using mc::tv::Decoder;
using mc::tv::Frame;
using mc::tv::Fwd;
using mc::tv::Hints;
using mc::tv::TStage;
using Streams = mcvec<mcvec<i64>>;

constexpr i64 kMin = std::numeric_limits<i64>::min();
constexpr i64 kMax = std::numeric_limits<i64>::max();

// Streams as the container writer packs them (every 64-bit value), and a
// source over them.
struct Packed {
  // The reader below points into this vector's memory, so it must not be resized after
  // construction, and a copied Packed would still refer to the first one's bytes.
  std::vector<u8> buffer;
  mc::Rd sections;

  explicit Packed(const Streams& streams) {
    const mcvec<u8> bytes = mc::tv::pack_vec(mc::m2::write_prog({}), streams, 0, nullptr, nullptr, nullptr);
    buffer.assign(bytes.begin(), bytes.end());
    buffer.resize(buffer.size() + 64, 0);
    // Taken after the resize, which may move the memory. The view skips the first 4 bytes and
    // stops before the 64 bytes of zero padding.
    sections = {buffer.data() + 4, buffer.data() + bytes.size()};
  }
  // Walks the lengths on a copy of the reader, so it can be called again: one number, a block
  // skipped by its length, then the sizes of two adjacent blocks.
  mc::tv::Src source() {
    mc::Rd rd = sections;
    rd.uv();
    // The right side is evaluated first, so the jump starts behind the length that was just read.
    rd.cur += rd.uv();
    const u64 header = rd.uv();
    const u64 rans = rd.uv();
    const u8* end = buffer.data() + buffer.size() - 64;
    return mc::tv::Src(rd.cur, header, rd.cur + header, rans, end, end + 64, 1 << 20, {}, {});
  }
};

// Frame-free stages run over an empty frame; keyed stages get the frame
// and the decoder columns the test fills.
struct Bench {
  Frame frame;
  Hints hints;
  u8 byte = 0;
  // Must stay below the three members it is built from, because members are initialized in the
  // order of their declaration.
  Fwd fwd{frame, hints, &byte};

  Streams forward(const TStage& s, mcvec<i64>& x) {
    Streams side;
    fwd.forward(s, x, side);
    return side;
  }

  // Undoes the stage over a source holding `side` in order.
  mcvec<i64> inverse(const TStage& s, mcvec<i64> x, const Streams& side) {
    Packed packed(side);
    mc::tv::Src src = packed.source();
    Decoder d(frame, src);
    // Hands the decoder the columns of the forward model, so a keyed stage finds the same values
    // on the way back.
    d.values = fwd.model.values;
    d.inverse(s, x);
    return x;
  }

  // The column after forward and inverse.
  mcvec<i64> round_trip(const TStage& s, const mcvec<i64>& col) {
    mcvec<i64> x = col;
    const Streams side = forward(s, x);
    return inverse(s, x, side);
  }
};

TStage Stage(int type, i64 a = 0, i64 b = 0) {
  TStage s;
  s.type = type;
  s.a = a;
  s.b = b;
  return s;
}

TStage Weekdays(std::vector<i64> days) {
  TStage s = Stage(14);
  s.list_b.assign(days.begin(), days.end());
  return s;
}

TStage Magnitudes(bool is_signed) {
  TStage s = Stage(16);
  s.byte5 = is_signed ? 1 : 0;
  return s;
}

TStage Record(int kind, int width, double step = 0) {
  TStage s = Stage(kind == 3 ? 23 : 22);
  s.rec.kind = kind;
  s.rec.arg = width;
  // The step travels as the raw bits of the double, so no precision is lost.
  s.rec.w0 = std::bit_cast<u64>(step);
  return s;
}

// Empty, single-row, extreme, full-range random and small columns. The fixed seed gives the same
// values on each run; the small ones lie between -1000 and 999.
std::vector<mcvec<i64>> Columns() {
  std::mt19937_64 rng(38);
  mcvec<i64> random(300);
  for (i64& v : random) v = static_cast<i64>(rng());
  mcvec<i64> small(300);
  for (i64& v : small) v = static_cast<i64>(rng() % 2000) - 1000;
  return {{},
          {42},
          {kMin, kMin + 1, kMax, kMax - 1, 0, -1, kMin, kMax},
          random,
          small};
}

// Stages the way the planners build them, each with its own fixture when
// it needs one.
TEST(MathcodecStages, ForwardThenInverseReturnsTheColumn) {
  mc::tv::g_fixup = true;
  const std::vector<TStage> stages = {Stage(0),         Stage(1),          Stage(2, 10, 7),
                                      Stage(2, 3, -5),  Stage(3, 7, 3),    Stage(3, 1000, 1),
                                      Stage(5),         Weekdays({0, 1, 2, 3, 4}), Weekdays({6}),
                                      Magnitudes(true), Stage(27, 10, 7),  Stage(27, kMax, 1)};
  for (const TStage& s : stages) {
    for (const auto& col : Columns()) {
      Bench bench;
      // With g_fixup set, forward can write to the stage it is given, as the row count in
      // MagnitudeClassReadsItsExtraBits shows. Each column therefore starts from a fresh copy, and
      // the inverse sees what forward left in it.
      TStage stage = s;
      EXPECT_EQ(bench.round_trip(stage, col), col) << "type " << s.type << " rows " << col.size();
    }
  }
  mc::tv::g_fixup = false;
}

TEST(MathcodecStages, RecordStagesRoundTrip) {
  mcvec<i64> words;
  // The unsigned values widen without a sign: 0xFFFFFFFF becomes 4294967295, not -1.
  for (u32 v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) words.push_back(v);
  Bench bench;
  EXPECT_EQ(bench.round_trip(Record(0, 4), words), words);
  mcvec<i64> grid;
  // The first four are multiples of the step, such as 100.75 = 403 * 0.25. 0.1 is not, and 1e300 /
  // 0.25 is far beyond 64 bits, yet all must return with identical bits.
  for (double v : {0.25, 0.5, 100.75, -3.0, 0.1, 1e300}) grid.push_back(std::bit_cast<i64>(v));
  EXPECT_EQ(bench.round_trip(Record(3, 8, 0.25), grid), grid);
}

TEST(MathcodecStages, RadixExample) {
  Bench bench;
  mcvec<i64> x = {16, 18};
  const Streams side = bench.forward(Stage(27, 10, 7), x);
  // 16 is 1 * 10 + 6, and 6 fits below 7, so its code is 1 * 7 + 6 = 13. 18 leaves 8, which does
  // not fit: row 1 and the value 18 go to the side streams and the column repeats 13.
  EXPECT_EQ(x, (mcvec<i64>{13, 13}));
  ASSERT_EQ(side.size(), 2u);
  EXPECT_EQ(side[0], (mcvec<i64>{1}));
  EXPECT_EQ(side[1], (mcvec<i64>{18}));
  EXPECT_EQ(bench.inverse(Stage(27, 10, 7), {13}, {{}, {}}), (mcvec<i64>{16}));
}

TEST(MathcodecStages, WeekdayCodes) {
  Bench bench;
  const TStage s = Weekdays({0, 1, 2, 3, 4});
  // Five listed days give five codes a week. Code 5 is week 1, entry 0, so 7 + 0 + 1 = 8; code 4
  // is week 0, entry 4, so 0 + 4 + 1 = 5.
  EXPECT_EQ(bench.inverse(s, {5, 4}, {{}, {}}), (mcvec<i64>{8, 5}));
  // Day 6 is a Saturday residue (5): an exception that repeats code 4.
  mcvec<i64> x = {5, 6};
  const Streams side = bench.forward(s, x);
  EXPECT_EQ(x, (mcvec<i64>{4, 4}));
  EXPECT_EQ(side[0], (mcvec<i64>{1}));
  EXPECT_EQ(side[1], (mcvec<i64>{6}));
}

TEST(MathcodecStages, MagnitudeClassReadsItsExtraBits) {
  Bench bench;
  TStage s = Magnitudes(false);
  // The inverse gets an empty column here, so the number of rows has to come from the stage.
  s.num = 1;
  s.word = 1;
  // Class 21: four extra bits 0b1010 (first bit read lowest).
  EXPECT_EQ(bench.inverse(s, {}, {{21}, {0x0A}}), (mcvec<i64>{26}));
  mcvec<i64> small = {1, 2, 15};
  mc::tv::g_fixup = true;
  const Streams side = bench.forward(s, small);
  mc::tv::g_fixup = false;
  EXPECT_TRUE(side.back().empty());
  // Forward replaced the 1 set above with the three rows of the column.
  EXPECT_EQ(s.num, 3);
}

TEST(MathcodecStages, DictionaryOfAnEmptyColumnIsOneEmptyStream) {
  Bench bench;
  mcvec<i64> x;
  const Streams side = bench.forward(Stage(1), x);
  ASSERT_EQ(side.size(), 1u);
  EXPECT_TRUE(side[0].empty());
  EXPECT_TRUE(bench.inverse(Stage(1), {}, side).empty());
}

// Damaged programs and streams fail with a message, never a trap.
TEST(MathcodecStages, DamageFailsCleanly) {
  struct Case {
    TStage stage;
    mcvec<i64> column;
    Streams side;
    const char* message;
  };
  TStage ctx16 = Magnitudes(false);
  ctx16.num = 1;
  ctx16.word = 1;
  TStage two16 = ctx16;
  two16.num = 2;
  // The rows include an index equal to the dictionary size, too few side values for the column,
  // exception rows outside a one-row column or without a value, and two promised rows with only
  // one class.
  const std::vector<Case> cases = {
      {Stage(1), {2}, {{5, 1}}, "index out of range"},
      {Stage(1), {-1}, {{5}}, "index out of range"},
      {Stage(2, 3, 0), {1, 2}, {{0}}, "index out of range"},
      {Stage(27, 10, 7), {1}, {{1}, {9}}, "radix exception row"},
      {Stage(27, 10, 7), {1}, {{-1}, {9}}, "radix exception row"},
      {Weekdays({1}), {1}, {{3}, {9}}, "index out of range"},
      {Weekdays({1}), {1}, {{0}, {}}, "index out of range"},
      {ctx16, {}, {{16}, {}}, "index out of range"},
      {ctx16, {}, {{20}, {}}, "index out of range"},
      {ctx16, {}, {{81}, {}}, "index out of range"},
      {ctx16, {}, {{-81}, {}}, "index out of range"},
      {ctx16, {}, {{21}, {}}, "index out of range"},
      {two16, {}, {{3}, {}}, "index out of range"},
  };
  for (const Case& c : cases) {
    Bench bench;
    EXPECT_EQ(Message([&] { bench.inverse(c.stage, c.column, c.side); }), c.message)
        << "type " << c.stage.type;
  }
}

// A divisor that is zero after wrapping fails in both directions.
TEST(MathcodecStages, ZeroDivisorsFail) {
  struct Case {
    TStage stage;
    bool forward;
    bool inverse;
  };
  // A false flag leaves that direction unchecked. kMin is not zero itself, but an even multiple of
  // it wraps to 0 in 64 bits, and it expects the same error as 0.
  const std::vector<Case> cases = {
      {Stage(2, 0, 0), true, false},    {Stage(3, 5, 0), true, true},
      {Stage(3, 0, 5), true, false},    {Stage(3, kMin, 5), true, false},
      {Stage(3, 5, kMin), true, true},  {Weekdays({}), true, true},
      {Stage(27, 0, 0), true, true},
  };
  for (const Case& c : cases) {
    Bench bench;
    mcvec<i64> x = {7, -3};
    if (c.forward) {
      EXPECT_EQ(Message([&] { bench.forward(c.stage, x); }), "bad stage divisor") << c.stage.type;
    }
    if (c.inverse) {
      EXPECT_EQ(Message([&] { bench.inverse(c.stage, {7, -3}, {{0, 0}, {}}); }), "bad stage divisor")
          << c.stage.type;
    }
  }
}

TEST(MathcodecStages, IntegerRulesWrapWhereTheProcessorTraps) {
  EXPECT_EQ(mc::tv::floor_div(kMin, -1), kMin);
  EXPECT_EQ(mc::tv::floor_mod(kMin, -1), 0);
  EXPECT_EQ(mc::tv::floor_div(-7, 2), -4);
  EXPECT_EQ(mc::tv::floor_mod(-7, 2), 1);
  EXPECT_EQ(mc::tv::floor_mod(7, -2), -1);
  EXPECT_EQ(mc::tv::round_div(5, 2), 3);
  EXPECT_EQ(mc::tv::round_div(-5, 2), -3);
  EXPECT_EQ(mc::tv::round_div(3, -2), -1);
}

}  // namespace
}  // namespace mctest
