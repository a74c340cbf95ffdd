/*
 * Runs single transform stages forward and backward and checks that the column comes back, that
 * hand-computed codes match, and that bad input raises the expected message. Bench ties the two
 * directions together: forward rewrites the column in place and returns side streams, inverse
 * packs those streams through Packed, reads them back as a decoder source and undoes the stage.
 * Key columns placed in the forward model are handed to the decoder, so both directions resolve a
 * key to the same data. Some stages get their settings from the forward run while g_fixup is set,
 * so forward must come before inverse on the same stage object.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <functional>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "coders/mathcodec/model/class_streams.h"
#include "coders/mathcodec/model/stages.h"
#include "coders/mathcodec/model/value_decoder.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/container_writer.h"
#include "coders/mathcodec/stream/program.h"
#include "tests/mathcodec/stream_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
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
  std::vector<u8> buffer;
  mc::Rd sections;

  // The reader built here points into buffer, and so does the source made from it. A Packed must
  // therefore outlive its sources, and buffer must not be resized after this constructor.
  explicit Packed(const Streams& streams) {
    const mcvec<u8> bytes = mc::tv::pack_vec(mc::m2::write_prog({}), streams, 0, nullptr, nullptr, nullptr);
    buffer.assign(bytes.begin(), bytes.end());
    // The 64 zero bytes are appended before any pointer is taken, because resize can move the
    // storage. source() passes them on as the range from end to end + 64.
    buffer.resize(buffer.size() + 64, 0);
    sections = {buffer.data() + 4, buffer.data() + bytes.size()};
  }
  mc::tv::Src source() {
    // Working on a copy leaves sections at its start, so each call to source() parses from the
    // beginning.
    mc::Rd rd = sections;
    rd.uv();
    // The right side of += is evaluated first, so the length is read and cur moved past it before
    // that length is added. The result is a skip over the whole section, the empty program written
    // by the constructor.
    rd.cur += rd.uv();
    const u64 header = rd.uv();
    const u64 rans = rd.uv();
    // Dropping the padding again gives the end of the real packed bytes.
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
  // fwd is initialised from the three members above it, so they have to be declared first.
  Fwd fwd{frame, hints, &byte};

  // Overwrites x with the coded column and returns the side streams in the order the stage emitted
  // them, which is the order inverse must read them in.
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
    // A key names its column by table, class and slot, so the decoder needs the same tables the
    // forward pass used. Without these two assignments keyed stages would find no key columns.
    d.values = fwd.model.values;
    d.lat_d = fwd.model.lat_d;
    d.inverse(s, x);
    return x;
  }

  // Key kind 0 (class 0, slot k) or a real latent (kind 4) over `col`.
  mc::tv::Key key(int k, const mcvec<i64>& col, bool real = false) {
    auto& cols = real ? fwd.model.lat_d : fwd.model.values;
    if (cols.empty()) cols.resize(1);
    if (cols[0].size() <= static_cast<u64>(k)) cols[0].resize(static_cast<u64>(k) + 1);
    cols[0][static_cast<u64>(k)] = col;
    return {real ? 4 : 0, 0, k, 0, 0};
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

// Kind 3 selects stage type 23 and any other kind 22. The step travels as the bit pattern of the
// double, so 0.25 is kept exactly.
TStage Record(int kind, int width, double step = 0) {
  TStage s = Stage(kind == 3 ? 23 : 22);
  s.rec.kind = kind;
  s.rec.arg = width;
  s.rec.w0 = std::bit_cast<u64>(step);
  return s;
}

// The fixed seed makes every call return the same columns: empty, one row, the extremes of 64 bits
// where differences wrap, 300 full-range values, and 300 values in -1000 .. 999.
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
  // With this flag set, forward fills in stage settings such as num, which Magnitudes leaves
  // unset. It is global, so it is cleared at the end to keep it from reaching other tests.
  mc::tv::g_fixup = true;
  const std::vector<TStage> stages = {Stage(0),         Stage(1),          Stage(2, 10, 7),
                                      Stage(2, 3, -5),  Stage(3, 7, 3),    Stage(3, 1000, 1),
                                      Stage(5),         Weekdays({0, 1, 2, 3, 4}), Weekdays({6}),
                                      Magnitudes(true), Stage(27, 10, 7),  Stage(27, kMax, 1)};
  for (const TStage& s : stages) {
    for (const auto& col : Columns()) {
      Bench bench;
      // forward can change a stage even through a const reference, so each column starts from a
      // fresh copy and does not inherit the settings of the previous one.
      TStage stage = s;
      EXPECT_EQ(bench.round_trip(stage, col), col) << "type " << s.type << " rows " << col.size();
    }
  }
  mc::tv::g_fixup = false;
}

// Keyed stages over key columns of the kind the planners choose, built per
// column from the same generator.
TEST(MathcodecStages, KeyedStagesRoundTrip) {
  using Keys = std::vector<mcvec<i64>>;
  struct Case {
    TStage stage;
    // Key columns for a column of n rows; the last one is real when `real`.
    std::function<Keys(u64 n, std::mt19937_64& rng)> keys;
    // Only the last key column goes to the real table; the ones before it stay integer columns.
    bool real = false;
  };
  auto any = [](u64 n, std::mt19937_64& rng) {
    mcvec<i64> k(n);
    for (i64& v : k) v = static_cast<i64>(rng() % 2001) - 1000;
    return k;
  };
  // Keys in 1 .. 6, with 1 drawn about four times in nine. Zero cannot occur, so these columns can
  // serve as divisors; zero keys have their own test below.
  auto positive = [](u64 n, std::mt19937_64& rng) {
    mcvec<i64> k(n);
    for (i64& v : k) v = static_cast<i64>(rng() % 3) == 0 ? 1 : static_cast<i64>(rng() % 6) + 1;
    return k;
  };
  auto earlier = [](u64 n, std::mt19937_64& rng) {
    mcvec<i64> k(n);
    // Row i gets -1 for no link or a row in 0 .. i - 1, so links point backwards only. The i == 0
    // test must come first: it keeps rng() % i from dividing by zero.
    for (u64 i = 0; i < n; ++i) k[i] = i == 0 || rng() % 4 == 0 ? -1 : static_cast<i64>(rng() % i);
    return k;
  };
  // Units come in runs: a row redraws the unit with chance 1 in 8 and otherwise repeats the one
  // above. This gives the ratio stages both unchanged stretches and jumps such as 12 to 1000.
  auto units = [](u64 n, std::mt19937_64& rng) {
    mcvec<i64> k(n);
    i64 u = 1;
    for (i64& v : k) {
      if (rng() % 8 == 0) u = static_cast<i64>(rng() % 3) == 0 ? 1000 : static_cast<i64>(rng() % 12) + 1;
      v = u;
    }
    return k;
  };
  auto floats = [](u64 n, std::mt19937_64& rng) {
    mcvec<i64> k(n);
    // Values from 0.00 to 999.99, held as the bits of a double because key columns store 64-bit
    // integers.
    for (i64& v : k) v = std::bit_cast<i64>(static_cast<double>(rng() % 100000) / 100);
    return k;
  };
  auto with = [](int type, auto build) {
    TStage s = Stage(type);
    build(s);
    return s;
  };
  const std::vector<Case> cases = {
      {Stage(4), [&](u64 n, auto& r) { return Keys{any(n, r)}; }},
      {Stage(6), [&](u64 n, auto& r) { return Keys{earlier(n, r)}; }},
      {Stage(6), [&](u64 n, auto&) { return Keys{mcvec<i64>(n, -1)}; }},
      {with(7, [](TStage& s) { s.list_b = {-5, 3}; }),
       [&](u64 n, auto& r) {
         mcvec<i64> k(n);
         // The stage lists -5 and 3 only, so rows with key 8 fall into the group for unlisted
         // values and all three groups are exercised.
         for (i64& v : k) v = std::array<i64, 3>{-5, 3, 8}[r() % 3];
         return Keys{k};
       }},
      {with(8, [](TStage& s) { s.byte1 = 64, s.byte2 = 2, s.a = 1; }), nullptr},
      {with(8, [](TStage& s) { s.byte1 = 32, s.byte2 = 3, s.byte3 = 1, s.a = 1; }), nullptr},
      {with(8, [](TStage& s) { s.byte1 = 64, s.a = 2; }), [&](u64 n, auto& r) { return Keys{positive(n, r)}; }},
      {Stage(9, 3), [&](u64 n, auto& r) { return Keys{positive(n, r)}; }},
      {Stage(10), [&](u64 n, auto& r) { return Keys{positive(n, r)}; }},
      {Stage(11), nullptr},
      {with(11, [](TStage& s) { s.list_a = {1, 0}; }), [&](u64 n, auto& r) { return Keys{units(n, r), units(n, r)}; }},
      {Stage(12), [&](u64 n, auto& r) { return Keys{any(n, r)}; }},
      {with(12, [](TStage& s) { s.list_a = {0}; }), [&](u64 n, auto& r) { return Keys{any(n, r), units(n, r)}; }},
      {with(13, [](TStage& s) { s.byte4 = 0; }), [&](u64 n, auto& r) { return Keys{any(n, r), any(n, r)}; }},
      {with(13, [](TStage& s) { s.byte4 = 1; }), [&](u64 n, auto& r) { return Keys{any(n, r), any(n, r)}; }},
      {with(13, [](TStage& s) { s.byte4 = 2; }), [&](u64 n, auto& r) { return Keys{any(n, r), any(n, r)}; }},
      {with(15, [](TStage& s) { s.byte1 = 64; }), [&](u64 n, auto& r) { return Keys{floats(n, r), floats(n, r)}; }, true},
      {with(15, [](TStage& s) { s.byte1 = 32; }), [&](u64 n, auto& r) { return Keys{floats(n, r), floats(n, r)}; }, true},
      {with(17, [](TStage& s) {
         s.expr = {mc::tv::ExNode{}};
         s.leaves = {mc::tv::TLeaf{0, 0, 2}};
         s.tail_num = 2;
       }),
       [&](u64 n, auto& r) { return Keys{any(n, r)}; }},
      {with(24, [](TStage& s) { s.byte1 = 64, s.digits = 2; }), [&](u64 n, auto& r) { return Keys{any(n, r)}; }},
      {Stage(25, 3, 7), [&](u64 n, auto& r) { return Keys{any(n, r)}; }},
      {Stage(26, 100), [&](u64 n, auto& r) { return Keys{any(n, r), any(n, r)}; }},
      {with(28, [](TStage& s) { s.num = 3; }), [&](u64 n, auto& r) { return Keys{positive(n, r)}; }},
      {with(28, [](TStage& s) { s.num = 1; }), [&](u64 n, auto& r) { return Keys{positive(n, r), any(n, r)}; }},
  };
  for (const Case& c : cases) {
    for (const auto& col : Columns()) {
      Bench bench;
      // Seeding by row count makes the keys of a case independent of the order in which cases run,
      // so a failure can be repeated alone. The two 300-row columns start from the same seed.
      std::mt19937_64 rng(col.size());
      TStage stage = c.stage;
      const Keys keys = c.keys ? c.keys(col.size(), rng) : Keys{};
      for (u64 k = 0; k < keys.size(); ++k) {
        const bool real = c.real && k + 1 == keys.size();
        // Key k of the stage refers to slot k, so the order of the generated columns is the order
        // in which the stage sees its keys.
        stage.keys.push_back(bench.key(static_cast<int>(k), keys[k], real));
      }
      EXPECT_EQ(bench.round_trip(stage, col), col) << "type " << c.stage.type << " rows " << col.size();
    }
  }
}

TEST(MathcodecStages, RecordStagesRoundTrip) {
  mcvec<i64> words;
  // These go in as unsigned 32-bit values, so 0x80000000 becomes 2147483648 and not a negative
  // number.
  for (u32 v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) words.push_back(v);
  Bench bench;
  EXPECT_EQ(bench.round_trip(Record(0, 4), words), words);
  mcvec<i64> grid;
  // The first four are whole multiples of the step, for example 100.75 = 403 * 0.25. The value 0.1
  // is not, and 1e300 would need a step count far beyond 64 bits, yet both must return bit for
  // bit.
  for (double v : {0.25, 0.5, 100.75, -3.0, 0.1, 1e300}) grid.push_back(std::bit_cast<i64>(v));
  EXPECT_EQ(bench.round_trip(Record(3, 8, 0.25), grid), grid);
}

TEST(MathcodecStages, RadixExample) {
  Bench bench;
  mcvec<i64> x = {16, 18};
  const Streams side = bench.forward(Stage(27, 10, 7), x);
  // 16 = 1 * 10 + 6 becomes 1 * 7 + 6 = 13. The remainder 8 of 18 does not fit below 7, so row 1
  // and the value 18 go to the side streams and the 13 in that row carries no information of its
  // own.
  EXPECT_EQ(x, (mcvec<i64>{13, 13}));
  // ASSERT stops the test here if a stream is missing, so the indexing below stays in range.
  ASSERT_EQ(side.size(), 2u);
  EXPECT_EQ(side[0], (mcvec<i64>{1}));
  EXPECT_EQ(side[1], (mcvec<i64>{18}));
  EXPECT_EQ(bench.inverse(Stage(27, 10, 7), {13}, {{}, {}}), (mcvec<i64>{16}));
}

TEST(MathcodecStages, WeekdayCodes) {
  Bench bench;
  const TStage s = Weekdays({0, 1, 2, 3, 4});
  // Code 5 is week 1, list entry 0, which is day 7 * 1 + 0 + 1 = 8. Code 4 is week 0, entry 4,
  // which is day 5.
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
  // inverse starts from an empty column here, so the number of rows has to come from num.
  s.num = 1;
  s.word = 1;
  // Class 21: four extra bits 0b1010 (first bit read lowest).
  EXPECT_EQ(bench.inverse(s, {}, {{21}, {0x0A}}), (mcvec<i64>{26}));
  mcvec<i64> small = {1, 2, 15};
  mc::tv::g_fixup = true;
  const Streams side = bench.forward(s, small);
  mc::tv::g_fixup = false;
  // Values below 16 are their own class and need no extra bits, so the last stream stays empty.
  EXPECT_TRUE(side.back().empty());
  // forward replaced the 1 set above with the row count of the new column.
  EXPECT_EQ(s.num, 3);
}

TEST(MathcodecStages, DictionaryOfAnEmptyColumnIsOneEmptyStream) {
  Bench bench;
  mcvec<i64> x;
  const Streams side = bench.forward(Stage(1), x);
  // The stream is present even with no rows, so inverse still finds the one it expects to read.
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
  // No forward pass runs in this test, so the settings it would have filled in are given by hand.
  TStage ctx16 = Magnitudes(false);
  ctx16.num = 1;
  ctx16.word = 1;
  TStage two16 = ctx16;
  // Two rows are announced while the class stream holds one, so reading the second must fail.
  two16.num = 2;
  // Each case breaks one thing: an index outside its dictionary, a side stream shorter than the
  // column, an exception row outside the column or without a value, or a class with no valid
  // meaning. Classes 16 and 20 would stand for values below 16, which are coded directly, and 81
  // would need 81 - 17 = 64 extra bits.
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
    bool inverse;  // the decoder divides by it too
  };
  // kMin is not zero itself, but an even multiple of it is a multiple of 2^64 and wraps to 0. The
  // empty weekday list fails because its size is the divisor.
  const std::vector<Case> cases = {
      {Stage(2, 0, 0), false},   {Stage(3, 5, 0), true},     {Stage(3, 0, 5), false},
      {Stage(3, kMin, 5), false}, {Stage(3, 5, kMin), true}, {Weekdays({}), true},
      {Stage(27, 0, 0), true},
  };
  for (const Case& c : cases) {
    Bench bench;
    mcvec<i64> x = {7, -3};
    EXPECT_EQ(Message([&] { bench.forward(c.stage, x); }), "bad stage divisor") << c.stage.type;
    if (c.inverse) {
      // The first stream has an entry for both rows, so a short stream is not what fails here.
      EXPECT_EQ(Message([&] { bench.inverse(c.stage, {7, -3}, {{0, 0}, {}}); }), "bad stage divisor")
          << c.stage.type;
    }
  }
}

TEST(MathcodecStages, KeyedExamples) {
  {
    // Unit ratio 1 -> 2 (num 1, den 2 at the row): 3 predicts 2, -3 predicts -2.
    Bench bench;
    TStage s = Stage(11);
    s.keys = {bench.key(0, {1, 1}), bench.key(1, {1, 2})};
    s.list_a = {1, 0};
    // Row 0 is kept as 3. Row 1 is predicted as 3 * 1 / 2 = 1.5, rounded away from zero to 2, and
    // the stored residual 0 leaves it there; the next line mirrors this for -3.
    EXPECT_EQ(bench.inverse(s, {3, 0}, {}), (mcvec<i64>{3, 2}));
    EXPECT_EQ(bench.inverse(s, {-3, 0}, {}), (mcvec<i64>{-3, -2}));
  }
  {
    // Identifier mode: 0, 0, 1 codes as miss, miss, rank 2.
    Bench bench;
    TStage s = Stage(28);
    s.byte4 = 1;
    s.num = 4;
    s.keys = {bench.key(0, {7, 7, 7})};
    mcvec<i64> x = {0, 0, 1};
    const Streams side = bench.forward(s, x);
    EXPECT_EQ(x, (mcvec<i64>{0, 0, 2}));
    EXPECT_EQ(side[0], (mcvec<i64>{0, 0}));
    // Every code 0 takes the next entry of the miss stream, so the stream has to come back in the
    // order forward wrote it.
    EXPECT_EQ(bench.inverse(s, x, side), (mcvec<i64>{0, 0, 1}));
    // Capacity 1 keeps only the last value: rank 2 does not exist.
    s.num = 1;
    EXPECT_EQ(Message([&] { bench.inverse(s, {0, 0, 2}, side); }), "keyrank rank");
    // Three misses against a stream of two entries: the third has nothing to read.
    EXPECT_EQ(Message([&] { bench.inverse(s, {0, 0, 0}, side); }), "keyrank misses");
    EXPECT_EQ(Message([&] { bench.inverse(s, {0}, {{2}}); }), "keyrank index");
    s.keys = {bench.key(1, {7})};
    // The key column has one row while two are decoded.
    EXPECT_EQ(Message([&] { bench.inverse(s, {0, 0}, {{0, 0}}); }), "keyrank key");
    // Puts the full-length key back so that the zero capacity is the only thing wrong in the next
    // check.
    s.keys = {bench.key(0, {7, 7, 7})};
    s.num = 0;
    EXPECT_EQ(Message([&] { bench.forward(s, x); }), "bad keyrank");
  }
  {
    // Keys of value 1 only: no remainder stream, the column times the key.
    Bench bench;
    TStage s = Stage(10);
    s.keys = {bench.key(0, {1, 1, 1})};
    mcvec<i64> x = {4, -5, 6};
    EXPECT_TRUE(bench.forward(s, x).empty());
    EXPECT_EQ(bench.inverse(s, {4, -5, 6}, {}), (mcvec<i64>{4, -5, 6}));
  }
  {
    // One bucket value: "g0" for its rows, "g1" for the others.
    Bench bench;
    TStage s = Stage(7);
    s.list_b = {5};
    s.keys = {bench.key(0, {5, 2, 5})};
    // Rows 0 and 2 have key 5 and take 10 and 30 from the first stream; row 1 takes 20 from the
    // second. The row count comes from the key column, as the input column is empty.
    EXPECT_EQ(bench.inverse(s, {}, {{10, 30}, {20}}), (mcvec<i64>{10, 20, 30}));
    s.keys = {bench.key(0, {2, 2})};
    // No row has the listed key, so its group has no stream at all and the first stream read
    // belongs to the others.
    EXPECT_EQ(bench.inverse(s, {}, {{8, 9}}), (mcvec<i64>{8, 9}));
    s.list_b.clear();
    EXPECT_EQ(Message([&] { bench.inverse(s, {}, {{8, 9}}); }), "index out of range");
  }
  {
    // Width 32 keeps every rebuilt value in 0 .. 2^32 - 1.
    Bench bench;
    TStage s = Stage(24);
    s.byte1 = 32;
    s.keys = {bench.key(0, {-7, 0, 123456789})};
    const mcvec<i64> col = {0xFFFFFFFF, 0, 0x80000000};
    EXPECT_EQ(bench.round_trip(s, col), col);
    // These residuals lie outside the 32-bit range, so the check shows that the rebuilt value is
    // reduced and not merely the input.
    for (const i64 v : bench.inverse(s, {-1, kMin, kMax}, {})) EXPECT_TRUE(v >= 0 && v <= 0xFFFFFFFF);
  }
  {
    Bench bench;
    TStage s = Stage(25, 1, 2);
    s.keys = {bench.key(0, {1})};
    EXPECT_EQ(Message([&] { bench.inverse(s, {0, 0}, {}); }), "linpred key");
    s = Stage(26, 1);
    // Slot 0 now holds two rows in place of the one stored above, so only the second key is too
    // short.
    s.keys = {bench.key(0, {1, 1}), bench.key(1, {1})};
    EXPECT_EQ(Message([&] { bench.inverse(s, {0, 0}, {}); }), "ratio key");
    // With one key left the stage asks for a second that does not exist, which is a different
    // failure from a key that is too short.
    s.keys.pop_back();
    EXPECT_EQ(Message([&] { bench.inverse(s, {0, 0}, {}); }), "index out of range");
  }
}

// Key tables come only from source files, which nothing supplies.
TEST(MathcodecStages, KeyTablesNeedSourceFiles) {
  Bench bench;
  TStage rolling = Stage(18);
  rolling.keys = {bench.key(0, {1})};
  TStage bucket = Stage(19);
  TStage lookup = Stage(17);
  lookup.expr = {mc::tv::ExNode{}};
  // The leading 3 makes this leaf ask for a source file; the leaf in the round-trip test starts
  // with 0 and runs without one.
  lookup.leaves = {mc::tv::TLeaf{3, 0, 0, 0, 1}};
  lookup.keys = {bench.key(0, {1})};
  for (const TStage& s : {rolling, bucket, lookup}) {
    EXPECT_EQ(Message([&] { bench.inverse(s, {0}, {{}, {}}); }),
              "source file 0 missing (source files are not supported)")
        << s.type;
  }
  mcvec<i64> x = {0};
  EXPECT_EQ(Message([&] { bench.forward(lookup, x); }), "source file 0 missing (source files are not supported)");
}

// Divisors that are zero after wrapping, in the keyed stages.
TEST(MathcodecStages, KeyedZeroDivisorsFail) {
  struct Case {
    int type;
    i64 a;
    mcvec<i64> k0;
    mcvec<i64> k1;
  };
  // One bad row is enough, as with the keys 0, 1 of type 8. Type 10 refuses the key -2 with the
  // same message although it is not zero.
  const std::vector<Case> cases = {
      {8, 0, {}, {}},           {8, kMin, {}, {}},       {8, 1, {0, 1}, {}},
      {9, 0, {}, {}},           {10, 0, {0, 2}, {}},     {10, 0, {-2, 2}, {}},
      {11, 0, {0, 1}, {2, 2}},  {12, 0, {5, 5}, {1, 0}}, {26, 1, {1, 1}, {kMin, kMin}},
      {25, 0, {1, 1}, {}},
  };
  for (const Case& c : cases) {
    Bench bench;
    TStage s = Stage(c.type, c.a);
    s.byte1 = 64;
    if (c.type == 25) s.b = kMin;
    // An empty k0 or k1 means the stage gets no such key, not a key with no rows.
    if (!c.k0.empty()) s.keys.push_back(bench.key(0, c.k0));
    if (!c.k1.empty()) s.keys.push_back(bench.key(1, c.k1));
    if (c.type == 11) s.list_a = {1, 0};
    if (c.type == 12) s.list_a = {0};
    mcvec<i64> x = {7, 9};
    EXPECT_EQ(Message([&] { bench.forward(s, x); }), "bad stage divisor") << c.type;
    // Types 9 and 10 are checked in the forward direction only; undoing type 10 multiplies by the
    // key.
    if (c.type != 9 && c.type != 10) {
      EXPECT_EQ(Message([&] { bench.inverse(s, {7, 9}, {{0, 0}}); }), "bad stage divisor") << c.type;
    }
  }
}

TEST(MathcodecStages, IntegerRulesWrapWhereTheProcessorTraps) {
  // The true quotient 2^63 does not fit in 64 bits, so it wraps back to kMin with remainder 0.
  EXPECT_EQ(mc::tv::floor_div(kMin, -1), kMin);
  EXPECT_EQ(mc::tv::floor_mod(kMin, -1), 0);
  EXPECT_EQ(mc::tv::floor_div(-7, 2), -4);
  // The remainder takes the sign of the divisor: -7 - 2 * -4 = 1, and 7 - (-2 * -4) = -1 on the
  // next line.
  EXPECT_EQ(mc::tv::floor_mod(-7, 2), 1);
  EXPECT_EQ(mc::tv::floor_mod(7, -2), -1);
  EXPECT_EQ(mc::tv::round_div(5, 2), 3);
  EXPECT_EQ(mc::tv::round_div(-5, 2), -3);
  // Halves go away from zero for a positive divisor, 5 / 2 to 3 and -5 / 2 to -3, but here -1.5
  // gives -1. Code that relies on symmetric rounding has to keep the divisor positive.
  EXPECT_EQ(mc::tv::round_div(3, -2), -1);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
