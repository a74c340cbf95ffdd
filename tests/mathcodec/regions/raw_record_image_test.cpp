/*
 * Checks raw, record and image regions from two sides. Round trips encode real bytes, decode the
 * payload and rewrite the region program, so data and program must both come back. Hand-built
 * streams and program bytes then probe what the decoder and the program reader refuse, by message.
 * Records are cut into typed slots whose values pass through stages, and a stage may add a side
 * stream that the inverse needs. Bytes outside the slots become free columns, and what follows the
 * last whole record or sample becomes the tail.
 */
#include "coders/mathcodec/regions/raw_record_image.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/numerics/soft_float.h"
#include "core/common/leb128.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace m2 = mc::m2;
using m2::Stage;

// Decodes the payload of the regions' own streams and compares; also the
// program's bytes must read back to the same bytes.
void RoundTrip(const m2::Prog& prog, const std::vector<u8>& data) {
  const std::vector<u8> payload = EncodeRegions(prog, data);
  // Prefilled with 0xEE so that bytes the decoder leaves unwritten show up in the comparison.
  std::vector<u8> out(data.size(), 0xEE);
  ASSERT_TRUE(mkav::mathcodec::Decode(payload.data(), payload.size(), out.data(), out.size()));
  EXPECT_EQ(out, data);
  const mcvec<u8> bytes = m2::write_prog(prog);
  mc::Rd rd{bytes.data(), bytes.data() + bytes.size()};
  EXPECT_EQ(m2::write_prog(m2::read_prog(rd, data.size())), bytes);
}

// The decode failure of a payload of `prog` with the given streams.
std::string InverseMessage(const m2::Prog& prog, const m2::Streams& streams, u64 size) {
  // The streams are packed as given instead of being derived from data, so their lengths and
  // contents may contradict the program. An empty result means that decoding raised no complaint.
  const std::vector<u8> payload = BuildPayload(prog, streams);
  std::vector<u8> out(size);
  std::string error;
  mkav::mathcodec::detail::DecodeChecked(payload.data(), payload.size(), out.data(), size, nullptr,
                                         &error);
  return error;
}

template <class T>
void Put(std::vector<u8>& out, T value, bool big_endian = false) {
  // The bytes come out in host order, so the default is little-endian on a little-endian host, and
  // big_endian reverses them.
  const auto bits = std::bit_cast<std::array<u8, sizeof(T)>>(value);
  if (big_endian) {
    out.insert(out.end(), bits.rbegin(), bits.rend());
  } else {
    out.insert(out.end(), bits.begin(), bits.end());
  }
}

u64 B(double x) { return std::bit_cast<u64>(x); }

Stage Bits(u32 width) {
  Stage s;
  s.type = Stage::kBits;
  s.width = width;
  return s;
}

Stage Simple(u32 type) {
  Stage s;
  s.type = type;
  return s;
}

// The step, phase and divisor are kept as binary64 patterns even for a 4-byte slot: width
// describes the slot, not these words.
Stage Grid(u32 width, double step, double phase, double divisor = 0) {
  Stage s;
  s.type = Stage::kGrid;
  s.width = width;
  s.step = B(step);
  s.phase = B(phase);
  s.divisor = B(divisor);
  return s;
}

Stage IntGrid(i64 step, i64 offset) {
  Stage s;
  s.type = Stage::kIntGrid;
  s.int_step = step;
  s.int_offset = offset;
  return s;
}

// Records of 32 bytes: u8, i16 big-endian, u32, f32, f32, f64, f64 and a
// byte, with floats on and off their grids, NaNs, infinities, subnormals and
// negative values. The slots read the second f64 as two overlapping
// binary32 halves (one big-endian on a grid), leaving free byte columns.
std::vector<u8> MixedRecords(int count) {
  const float specials32[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -0.0f,
                              std::bit_cast<float>(u32{1}), -1.25f, -3.4e38f,
                              std::bit_cast<float>(u32{0xFFC00001})};
  const double specials64[] = {std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::infinity(), 4.9e-324, -2.5e300,
                               std::bit_cast<double>(u64{0x7FF0000000000005})};
  std::vector<u8> out;
  // The fields start at bytes 0, 1, 3, 7, 11, 15, 23 and 31. MixedSlots relies on these offsets,
  // so a change here needs one there.
  for (int k = 0; k < count; ++k) {
    out.push_back(static_cast<u8>(k * 7));
    Put<std::int16_t>(out, static_cast<std::int16_t>(1000 - 37 * k), true);
    Put<u32>(out, k % 3 == 0 ? 0xDEADBEEF : 77u * static_cast<u32>(k % 5));
    Put<float>(out, k % 9 == 4 ? specials32[k % 7] : 0.1f * static_cast<float>(k) - 2.0f);
    Put<float>(out, k % 11 == 5 ? specials32[k % 7] : 0.25f * static_cast<float>(k % 13) - 1.0f);
    Put<double>(out, k % 10 == 7 ? specials64[k % 5] : static_cast<double>(k * 3 - 50) / 100.0);
    // Below the smallest normal binary64 up to k = 222, which makes most of these values
    // subnormal.
    Put<double>(out, static_cast<double>(k) * 1e-310);
    out.push_back(static_cast<u8>(k ^ 0x5A));
  }
  return out;
}

// Every float slot begins with Bits or Grid, because the reader refuses Delta and Pool directly on
// floats. The last two slots both cover bytes 23 to 26, which leaves bytes 27 to 31 of each record
// as free columns.
std::vector<m2::Slot> MixedSlots() {
  return {MakeSlot(0, 1, 0, 0, {Simple(Stage::kDelta)}),
          MakeSlot(1, 2, 1, 1, {IntGrid(-3, 5), Simple(Stage::kDelta)}),
          MakeSlot(3, 4, 0, 0, {Simple(Stage::kPool)}),
          MakeSlot(7, 4, 2, 0, {Bits(4), Simple(Stage::kDelta)}),
          MakeSlot(11, 4, 2, 0, {Grid(4, 0.25, 0.0), Simple(Stage::kPool)}),
          MakeSlot(15, 8, 2, 0, {Grid(8, 0.01, 0.5, 100.0), IntGrid(7, -2)}),
          MakeSlot(23, 4, 2, 1, {Grid(4, 1e-30, -1e-31)}),
          MakeSlot(23, 4, 2, 0, {Bits(4)})};
}

TEST(McKind0, RecordsRoundTrip) {
  const std::vector<u8> data = MixedRecords(300);
  // Comes to 32; the divisor has to match the record count passed above.
  const u64 width = data.size() / 300;
  RoundTrip({RecordRegion(data.size(), width, MixedSlots())}, data);
  // A tail after the last whole record; no slots at all; a region shorter
  // than one record.
  std::vector<u8> tailed = data;
  tailed.insert(tailed.end(), {1, 2, 3});
  RoundTrip({RecordRegion(tailed.size(), width, MixedSlots())}, tailed);
  RoundTrip({RecordRegion(tailed.size(), width, {})}, tailed);
  // A pool needs a value: a region shorter than one record takes no pool.
  const std::vector<u8> short_region(data.begin(), data.begin() + 20);
  // The forward pass itself fails, before there is a payload: with no whole record, the pooled
  // column is empty.
  EXPECT_EQ(Message([&] {
              m2::forward_all({RecordRegion(20, width, MixedSlots())}, short_region.data(), 20);
            }),
            "index out of range");
  std::vector<m2::Slot> no_pool = MixedSlots();
  // Drops slots 2 to 4, which are the two with a pool and the Bits and Delta slot between them.
  no_pool.erase(no_pool.begin() + 2, no_pool.begin() + 5);
  RoundTrip({RecordRegion(short_region.size(), width, no_pool)}, short_region);
  // Several regions in a row.
  std::vector<u8> mixed = short_region;
  mixed.insert(mixed.end(), data.begin(), data.end());
  // The record region starts at byte 20 of the data, so its slot offsets have to count from the
  // start of the region.
  RoundTrip({RawRegion(20), RecordRegion(data.size(), width, MixedSlots())}, mixed);
}

TEST(McKind0, RecordStreamsAndFreeColumns) {
  // A region shorter than one record: empty columns, every byte in the tail.
  const std::vector<u8> data = {1, 2, 3, 4, 5};
  m2::Streams streams;
  // The streams come as slot, free columns, tail. They exist even without a whole record, so their
  // number follows from the program and not from the region's length.
  m2::kind_of(1).forward(*RecordRegion(5, 8, {MakeSlot(0, 2, 0, 0)}).prog, data.data(), 5, streams);
  ASSERT_EQ(streams.size(), 8u);  // the slot, six free columns, the tail
  for (u64 i = 0; i < 7; ++i) EXPECT_TRUE(streams[i].empty());
  EXPECT_EQ(streams[7], (mcvec<i64>{1, 2, 3, 4, 5}));
  m2::Frame f;
  f.width = 10;
  // The slots cover bytes 2 to 5, 4 to 7 and 9, so 0, 1 and 8 remain; the overlap at 4 and 5 makes
  // no difference.
  f.slots = {MakeSlot(2, 4, 0, 0), MakeSlot(4, 4, 0, 0), MakeSlot(9, 1, 0, 0)};
  EXPECT_EQ(m2::free_cols(f), (std::vector<mc::i32>{0, 1, 8}));
  f.slots.clear();
  EXPECT_EQ(m2::free_cols(f).size(), 10u);
}

// Where slots overlap, the later slot's bytes win.
TEST(McKind0, OverlappingSlotsLaterWins) {
  const m2::Prog prog = {RecordRegion(4, 4, {MakeSlot(0, 4, 0, 0), MakeSlot(2, 2, 0, 0)})};
  // The two columns disagree about bytes 2 and 3 on purpose. The first slot stands for 44 33 22
  // 11, and the second puts BB AA over the last two.
  const m2::Streams streams = {{0x11223344}, {0xAABB}, {}};
  const std::vector<u8> payload = BuildPayload(prog, streams);
  std::vector<u8> out(4);
  ASSERT_TRUE(mkav::mathcodec::Decode(payload.data(), payload.size(), out.data(), 4));
  EXPECT_EQ(out, (std::vector<u8>{0x44, 0x33, 0xBB, 0xAA}));
}

TEST(McKind0, SlotAccess) {
  const u8 bytes[] = {0xFE, 0x01, 0x80, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  // Type 0 reads unsigned and type 1 sign-extends: FE 01 in big-endian order is 0xFE01, which is
  // -511 as a signed value. Type 2 is a float and comes back as its bit pattern, not as a number.
  const struct {
    int width, type, big_endian;
    i64 want;
  } cases[] = {
      {1, 1, 0, -2},       {1, 0, 0, 0xFE},      {2, 1, 0, 0x01FE},
      {2, 1, 1, -511},     {4, 2, 0, 0x008001FE}, {4, 1, 1, static_cast<mc::i32>(0xFE018000)},
      {4, 0, 1, 0xFE018000}, {8, 1, 0, 0x03020100008001FE},
  };
  for (const auto& c : cases) {
    i64 v = 0;
    m2::read_slot(bytes, 0, 1, MakeSlot(0, c.width, c.type, c.big_endian), &v);
    EXPECT_EQ(v, c.want) << c.width << " " << c.type << " " << c.big_endian;
    u8 back[8] = {};
    // Writing takes no type, since the low bytes of a value are the same whether it was read as
    // signed or unsigned.
    m2::write_slot(back, 0, 1, 0, c.width, c.big_endian, &v);
    EXPECT_TRUE(std::equal(back, back + c.width, bytes)) << c.width;
  }
  i64 wide = 0;
  // An 8-byte slot at an odd offset, read in big-endian order: bytes 1 to 8 fill all 64 bits.
  m2::read_slot(bytes, 0, 1, MakeSlot(1, 8, 0, 1), &wide);
  EXPECT_EQ(static_cast<u64>(wide), 0x0180000001020304u);
}

// Grid stages on binary32 and binary64: NaNs and infinities index -2^63,
// values on the grid leave a zero ulp, and every pattern comes back.
TEST(McKind0, GridStage) {
  const u32 nan32 = 0x7FC00000, inf32 = 0xFF800000, tiny32 = 1;
  // Float slots reach the stages as zero-extended bit patterns, not as numeric values.
  mcvec<i64> x = {std::bit_cast<u32>(-1.25f), std::bit_cast<u32>(0.5f), nan32, inf32, tiny32,
                  std::bit_cast<u32>(-0.3f)};
  const mcvec<i64> original = x;
  const Stage grid = Grid(4, 0.25, 0.0);
  m2::Streams side;
  m2::stage_fwd(grid, x, side);
  constexpr i64 kOff = std::numeric_limits<i64>::min();
  // The index is the value over the step, rounded to nearest: -1.25 / 0.25 is -5, and -0.3 / 0.25
  // = -1.2 becomes -1. The NaN and the infinity share one index, so the ulp stream has to tell
  // them apart on the way back.
  EXPECT_EQ(x, (mcvec<i64>{-5, 2, kOff, kOff, 0, -1}));
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(side[0][0], 0);  // on the grid, negative
  EXPECT_EQ(side[0][1], 0);
  EXPECT_EQ(side[0][4], 1);  // the subnormal's pattern
  m2::stage_inv(grid, x, &side[0]);
  EXPECT_EQ(x, original);

  mcvec<i64> y = {static_cast<i64>(B(1.23)), static_cast<i64>(0x7FF0000000000001),
                  static_cast<i64>(B(-std::numeric_limits<double>::infinity())),
                  static_cast<i64>(B(-0.0)), static_cast<i64>(B(5e-324))};
  const mcvec<i64> y0 = y;
  const Stage divided = Grid(8, 0.01, 0.0, 100.0);
  // Emptied first so that side[0] is the ulp stream of this run and not of the binary32 one.
  side.clear();
  m2::stage_fwd(divided, y, side);
  EXPECT_EQ(y[0], 123);
  EXPECT_EQ(side[0][0], 0);
  EXPECT_EQ(y[1], kOff);
  m2::stage_inv(divided, y, &side[0]);
  EXPECT_EQ(y, y0);
  // The binary32 list has six entries and y has five, so the lengths can't match.
  EXPECT_EQ(Message([&] { m2::stage_inv(divided, y, &original); }), "ulp stream length");
}

TEST(McKind0, IntGridAndPoolStages) {
  mcvec<i64> x;
  for (i64 v = -7; v <= 7; ++v) x.push_back(v);
  // With a nonzero offset, applying it to one of the two extremes leaves the i64 range, yet both
  // must come back unchanged.
  x.push_back(std::numeric_limits<i64>::min());
  x.push_back(std::numeric_limits<i64>::max());
  const mcvec<i64> original = x;
  for (const Stage s : {IntGrid(-3, 1), IntGrid(-1, 0), IntGrid(5, -2), IntGrid(1, 9)}) {
    mcvec<i64> y = original;
    m2::Streams side;
    m2::stage_fwd(s, y, side);
    // The remainder takes the sign of the step: -2 to 0 for step -3, 0 to 4 for step 5, and 0
    // alone for steps 1 and -1. Just the 15 small values are held to this range; the extremes are
    // covered by the comparison below.
    for (u64 i = 0; i < 15; ++i) {
      EXPECT_GE(side[0][i], s.int_step < 0 ? s.int_step + 1 : 0) << s.int_step;
      EXPECT_LE(side[0][i], s.int_step < 0 ? 0 : s.int_step - 1) << s.int_step;
    }
    m2::stage_inv(s, y, &side[0]);
    EXPECT_EQ(y, original) << s.int_step;
  }
  mcvec<i64> pool = {30, -5, 30, 1000000000000, -5, 7};
  m2::Streams side;
  m2::stage_fwd(Simple(Stage::kPool), pool, side);
  // The pool holds the distinct values in rising order, stored as the first one and then the gaps:
  // -5, 7, 30 and 10^12 become -5, 12, 23 and 999999999970. The column keeps positions in that
  // order, so 30 turns into 2.
  EXPECT_EQ(pool, (mcvec<i64>{2, 0, 2, 3, 0, 1}));
  EXPECT_EQ(side[0], (mcvec<i64>{-5, 12, 23, 999999999970}));
  m2::stage_inv(Simple(Stage::kPool), pool, &side[0]);
  EXPECT_EQ(pool, (mcvec<i64>{30, -5, 30, 1000000000000, -5, 7}));
  mcvec<i64> empty;
  EXPECT_EQ(Message([&] { m2::stage_fwd(Simple(Stage::kPool), empty, side); }),
            "index out of range");
  // The pool has four entries, so 4 is the first index past its end; the -1 below tests the other
  // side.
  mcvec<i64> bad = {0, 4};
  EXPECT_EQ(Message([&] { m2::stage_inv(Simple(Stage::kPool), bad, &side[0]); }),
            "pool index out of range");
  mcvec<i64> negative = {-1};
  EXPECT_EQ(Message([&] { m2::stage_inv(Simple(Stage::kPool), negative, &side[0]); }),
            "pool index out of range");
  // One value against a side stream of four, so the length check has to fire.
  EXPECT_EQ(Message([&] { m2::stage_inv(IntGrid(3, 0), negative, &side[0]); }),
            "rem stream length");
}

TEST(McKind0, ImagesRoundTrip) {
  for (const int sb : {1, 2, 4}) {
    for (int predictor = 0; predictor <= 4; ++predictor) {
      for (const u64 tail : {u64{0}, u64{1}, u64{3}}) {
        // A tail as long as a sample would count as another sample. So 1-byte samples run with
        // tail 0, 2-byte ones with 0 and 1, and 4-byte ones with 0, 1 and 3.
        if (tail >= static_cast<u64>(sb) && tail != 0) continue;
        const u64 row = 37;
        std::vector<u8> data;
        for (u64 i = 0; i < 41 * row; ++i) {
          // A slope of 3 per column and 5 per row, with a jump of 100 at every seventh sample to
          // upset the predictors. Values go below 0 and above 255, so 1-byte samples wrap.
          const i64 v = static_cast<i64>((i % row) * 3 + (i / row) * 5) - 60 + (i % 7 == 0 ? 100 : 0);
          for (int b = 0; b < sb; ++b) data.push_back(static_cast<u8>(v >> (8 * b)));
        }
        data.resize(data.size() + tail, 0x77);
        for (const int is_signed : {0, 1}) {
          for (const int big_endian : {0, 1}) {
            RoundTrip({ImageRegion(data.size(), row, sb, predictor, is_signed, big_endian)}, data);
          }
        }
      }
    }
  }
  // Fewer samples than one row plus one, and a region shorter than a sample.
  RoundTrip({ImageRegion(5, 9, 1, 4)}, {9, 200, 3, 0, 255});
  // Three bytes can't fill one 4-byte sample, so the whole region is tail.
  RoundTrip({ImageRegion(3, 9, 4, 3)}, {9, 200, 3});
}

TEST(McKind0, ImagePredictions) {
  // Rows are 3 wide, and neighbours before the start count as 0. Take sample 5, a 5 with 50 to the
  // left, 30 above and 20 above left. Predictor 0 uses the left (-45), 1 the one above (-25), 2
  // their average rounded down, 40 (-35), and 3 left + above - above left = 60 (-55). Predictor 4
  // takes the median of 50, 30 and 60, which is 50 (-45). The left neighbour runs on across row
  // ends: sample 3 is predicted from sample 2.
  const i64 samples[] = {10, 20, 30, 40, 50, 5, 25, 15};
  const struct {
    int predictor;
    i64 residuals[8];
  } cases[] = {
      {0, {10, 10, 10, 10, 10, -45, 20, -10}},
      {1, {10, 20, 30, 30, 30, -25, -15, -35}},
      {2, {10, 15, 20, 20, 20, -35, 3, -22}},
      {3, {10, 10, 10, 0, 0, -55, 10, -20}},
      {4, {10, 10, 10, 10, 10, -45, 10, -20}},
  };
  for (const auto& c : cases) {
    i64 residuals[8];
    m2::img_fwd(c.predictor, samples, residuals, 8, 3);
    EXPECT_TRUE(std::equal(residuals, residuals + 8, c.residuals)) << c.predictor;
  }
}

// Puts the header and the region length in front, so a body begins at its kind byte: 0 for raw, 1
// for record, 2 for image. An empty message means that the reader accepted the program.
std::string ReadMessage(std::vector<u8> body, u64 len = 100) {
  std::vector<u8> bytes = {'M', 'C', 'P', '2', 1};
  mkav::PutLeb128(bytes, len);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return Message([&] {
    mc::Rd rd{bytes.data(), bytes.data() + bytes.size()};
    m2::read_prog(rd, len);
  });
}

std::vector<u8> Concat3(std::vector<u8> a, const std::vector<u8>& b, const std::vector<u8>& c) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

// One word of a grid stage as it lies in the program: the eight raw bytes of a binary64.
std::vector<u8> F64(double x) {
  std::vector<u8> out;
  Put(out, x);
  return out;
}

TEST(McKind0, ReaderMessages) {
  const std::vector<u8> grid_words = Concat3(F64(0.5), F64(0), F64(0));
  // A record body is kind, width and slot count, then for each slot its offset, width, type, byte
  // order, stage count and stages. The record width may reach 4096 or the region length, whichever
  // is larger: 4097 fails in a region of 100, while 5000 passes in one of 5000. The huge offset is
  // 2^64 - 1; adding the slot width 8 wraps to 7, which would seem to fit a record of 8, so a
  // plain sum isn't enough for that check.
  const struct {
    const char* what;
    std::vector<u8> body;
    u64 len;
    const char* message;
  } cases[] = {
      {"raw", {0}, 100, ""},
      {"record without width", {1}, 100, "truncated"},
      {"zero width", {1, 0}, 100, "zero record width"},
      {"width 4096 in a short region", {1, 0x80, 0x20, 0}, 100, ""},
      {"width 4097 in a short region", {1, 0x81, 0x20, 0}, 100, "bad record width"},
      {"width of the region", {1, 0x88, 0x27, 0}, 5000, ""},
      {"wider than the region", {1, 0x89, 0x27, 0}, 5000, "bad record width"},
      {"slot cut", {1, 8, 1, 0, 4, 0}, 100, "truncated"},
      {"slot width 3", {1, 8, 1, 0, 3, 0, 0, 0}, 100, "bad slot"},
      {"slot past the record", {1, 8, 1, 5, 4, 0, 0, 0}, 100, "bad slot"},
      {"slot at the end", {1, 8, 1, 4, 4, 0, 0, 0}, 100, ""},
      {"huge offset", {1, 8, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 8, 0, 0, 0},
       100, "bad slot"},
      {"stage count cut", {1, 8, 1, 0, 4, 0, 0}, 100, "truncated"},
      {"stage type missing", {1, 8, 1, 0, 4, 0, 0, 1}, 100, "truncated"},
      {"bits on an integer", {1, 8, 1, 0, 4, 0, 0, 1, 0, 4}, 100, "bits stage on a non-float slot"},
      {"bits of another width", {1, 8, 1, 0, 4, 2, 0, 1, 0, 8}, 100, "bits stage on a non-float slot"},
      {"bits second", {1, 8, 1, 0, 4, 2, 0, 2, 0, 4, 0, 4}, 100, "bits stage on a non-float slot"},
      {"delta on float", {1, 8, 1, 0, 4, 2, 0, 1, 1}, 100, "delta on float"},
      {"pool on float", {1, 8, 1, 0, 4, 2, 0, 1, 2}, 100, "pool on float"},
      {"float then delta and pool", {1, 8, 1, 0, 4, 2, 0, 3, 0, 4, 1, 2}, 100, ""},
      {"grid on an integer", Concat3({1, 8, 1, 0, 8, 1, 0, 1, 3, 8}, grid_words, {}), 100,
       "grid stage on a non-float slot"},
      {"grid of another width", Concat3({1, 8, 1, 0, 8, 2, 0, 1, 3, 4}, grid_words, {}), 100,
       "grid stage on a non-float slot"},
      {"grid word cut", {1, 8, 1, 0, 8, 2, 0, 1, 3, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, 100,
       "truncated"},
      {"grid", Concat3({1, 8, 1, 0, 8, 2, 0, 1, 3, 8}, grid_words, {}), 100, ""},
      {"intgrid step 0", {1, 8, 1, 0, 4, 0, 0, 1, 4, 0, 0}, 100, "bad intgrid"},
      {"intgrid on float", {1, 8, 1, 0, 4, 2, 0, 1, 4, 2, 0}, 100, "bad intgrid"},
      {"intgrid", {1, 8, 1, 0, 4, 1, 0, 1, 4, 5, 3}, 100, ""},
      {"stage 5", {1, 8, 1, 0, 4, 0, 0, 1, 5}, 100, "unknown stage"},
      {"float without stages", {1, 8, 1, 0, 4, 2, 0, 0}, 100, "float slot without Bits/Grid"},
      {"image cut", {2, 10, 2, 0, 0}, 100, "truncated"},
      {"image width 0", {2, 0, 2, 0, 0, 0}, 100, "bad image frame"},
      {"image sample 3", {2, 10, 3, 0, 0, 0}, 100, "bad image frame"},
      {"image predictor 5", {2, 10, 2, 0, 0, 5}, 100, "bad image frame"},
      {"image any sign and order", {2, 10, 4, 9, 200, 4}, 100, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadMessage(c.body, c.len), c.message) << c.what;

  // Through the kind objects, whose tag must match.
  const u8 record[] = {1, 4, 0};
  // The reader is placed just past the kind byte, which is 1 here and 3 in the second case.
  mc::Rd rd{record + 1, record + 3};
  EXPECT_EQ(Message([&] { m2::K_RAW.read(rd, 10); }), "frame tag mismatch");
  const u8 other[] = {3, 0};
  rd = {other + 1, other + 2};
  EXPECT_EQ(Message([&] { m2::K_IMAGE.read(rd, 10); }), "unknown frame");
}

TEST(McKind0, InverseMessages) {
  const m2::Prog raw = {RawRegion(3)};
  EXPECT_EQ(InverseMessage(raw, {{1, 2}}, 3), "check: raw length");
  EXPECT_EQ(InverseMessage(raw, {{1, 2, 3}}, 3), "");
  // Five bytes make two 2-byte samples and one tail byte. Three samples are therefore refused, and
  // so is an empty tail.
  const m2::Prog image = {ImageRegion(5, 2, 2, 0)};
  EXPECT_EQ(InverseMessage(image, {{1, 2, 3}, {4}}, 5), "check: image length");
  EXPECT_EQ(InverseMessage(image, {{1, 2}, {}}, 5), "check: tail length");
  // Seven bytes at width 3 make two records and one tail byte. The streams run as remainders, slot
  // column, two free columns, tail; the side stream comes before its slot. The first case is
  // sound, and each later one shortens a single stream.
  const m2::Prog record = {RecordRegion(7, 3, {MakeSlot(0, 1, 0, 0, {IntGrid(2, 0)})})};
  EXPECT_EQ(InverseMessage(record, {{0, 1}, {1, 2}, {3, 4}, {5, 6}, {7}}, 7), "");
  EXPECT_EQ(InverseMessage(record, {{0, 1}, {1}, {3, 4}, {5, 6}, {7}}, 7), "check: slot length");
  EXPECT_EQ(InverseMessage(record, {{0}, {1, 2}, {3, 4}, {5, 6}, {7}}, 7),
            "check: rem stream length");
  EXPECT_EQ(InverseMessage(record, {{0, 1}, {1, 2}, {3, 4}, {5}, {7}}, 7), "check: column length");
  EXPECT_EQ(InverseMessage(record, {{0, 1}, {1, 2}, {3, 4}, {5, 6}, {}}, 7), "check: tail length");
  // The pool stream 4, 1 is a first value and a gap, so it holds 4 and 5, and index 2 is past its
  // end.
  const m2::Prog pooled = {RecordRegion(2, 1, {MakeSlot(0, 1, 0, 0, {Simple(Stage::kPool)})})};
  EXPECT_EQ(InverseMessage(pooled, {{4, 1}, {0, 2}, {}}, 2), "check: pool index out of range");
  // One record needs one ulp, but the ulp stream, which comes first, is empty.
  const m2::Prog gridded = {RecordRegion(4, 4, {MakeSlot(0, 4, 2, 0, {Grid(4, 1, 0)})})};
  EXPECT_EQ(InverseMessage(gridded, {{}, {3}, {}}, 4), "check: ulp stream length");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
