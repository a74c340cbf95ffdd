/*
 * Checks how a block is cut into segments and coded as regions, and how single streams are routed
 * to the external coders. The region and option tests go through the local Encode, which starts
 * the payload with a marker byte, and ExpectDecodes, which checks and skips the marker and
 * compares the decoded bytes with the input. The routing tests call mc::Route directly with a
 * chosen size estimate, so that thresholds can be probed from both sides. Estimates and costs are
 * counted in units of 1/65536 bit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/stream/external_forms.h"
#include "coders/mathcodec/stream/external_routes.h"
#include "core/codec/codec.h"
#include "tests/mathcodec/binary_samples.h"
#include "tests/support/scoped_env.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace mm = mkav::mathcodec;
using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::u8;

std::vector<u8> Bytes(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

TEST(McEncode, Segments) {
  const std::string header = "id,value\n";
  const std::string a = header + "1,2\n3,4\n";
  const std::string b = header + "5,6\n";
  // Without the final newline the next file's header would run on from the row "3,4" instead of
  // being a line of its own, so the files stay apart although their headers match.
  const std::string a_open = header + "1,2\n3,4";
  // The header line has 4100 bytes, so even two identical copies stay separate segments.
  const std::string long_head = std::string(4100, 'x') + "\n1\n";
  const struct {
    const char* name;
    std::string block;
    std::vector<u64> cuts;
    std::vector<u64> starts;
  } cases[] = {
      {"same header after a newline: one segment", a + b, {a.size()}, {0}},
      {"first file without a final newline: two", a_open + b, {a_open.size()}, {0, a_open.size()}},
      {"other header", a + "x,y\n5,6\n", {a.size()}, {0, a.size()}},
      {"header line past 4096 bytes", long_head + long_head, {long_head.size()},
       {0, long_head.size()}},
      {"cuts at 0, repeated, decreasing or past the end ignored", a + "x\n" + a,
       {0, a.size(), a.size(), 3, a.size() + 2, 999999},
       {0, a.size(), a.size() + 2}},
      {"joins keep comparing with the segment's first file", a + b + b + "q\n",
       {a.size(), a.size() + b.size(), a.size() + 2 * b.size()},
       {0, a.size() + 2 * b.size()}},
  };
  // In the case with ignored cuts, a has 17 bytes and the block 36, so of the cuts 0, 17, 17, 3,
  // 19 and 999999 only 17 and 19 count, and the starts are 0, 17 and 19. In the last case both
  // copies of b join a, and "q" is compared with a's header and opens a segment at 17 + 2 * 13 =
  // 43.
  for (const auto& c : cases) {
    const std::vector<u8> block = Bytes(c.block);
    EXPECT_EQ(mm::detail::Segments(block.data(), block.size(), c.cuts), c.starts) << c.name;
  }
}

struct Encoded {
  bool ok = false;
  std::vector<u8> payload;
  mm::EncodeReport report;
};

// Because of the marker, indexes into this payload are one higher than in the encoder's own
// output: payload[2] here is what a codec's output has at index 1.
Encoded Encode(const std::vector<u8>& data, mm::EncodeOptions options = {},
               std::vector<u64> cuts = {}) {
  Encoded e;
  e.payload = {0xAA};  // the output is appended to
  e.ok = mm::Encode(data.data(), data.size(), options, e.payload, &e.report, cuts);
  return e;
}

void ExpectDecodes(const Encoded& e, const std::vector<u8>& data) {
  ASSERT_TRUE(e.ok) << e.report.error;
  // Checked before the payload is indexed: a payload with nothing but the marker would leave
  // Decode no bytes to read.
  ASSERT_GT(e.payload.size(), 1u);
  EXPECT_EQ(e.payload[0], 0xAA);
  std::vector<u8> out(data.size(), 0xEE);
  ASSERT_TRUE(mm::Decode(e.payload.data() + 1, e.payload.size() - 1, out.data(), out.size()));
  EXPECT_EQ(out, data);
}

TEST(McEncode, RecordsAndRasters) {
  const std::vector<u8> records = SensorRecords(5000);
  const Encoded r = Encode(records);
  ExpectDecodes(r, records);
  EXPECT_EQ(r.report.kinds, "record");
  EXPECT_FALSE(r.report.all_raw);
  EXPECT_EQ(r.report.payload_size, r.payload.size() - 1);
  EXPECT_EQ(r.payload[2], 0);  // no external blocks
  EXPECT_LT(r.payload.size(), records.size() / 3);

  const std::vector<u8> raster = SmoothRaster(640, 400, false);
  const Encoded i = Encode(raster);
  ExpectDecodes(i, raster);
  EXPECT_TRUE(i.report.kinds == "image2" || i.report.kinds == "image") << i.report.kinds;
  EXPECT_LT(i.payload.size(), raster.size() / 2);
}

TEST(McEncode, RawBlocksAreRefused) {
  std::vector<u8> noise(40000);
  unsigned x = 1;
  // The multiplication wraps modulo 2^32. The top byte is taken because the low bits of such a
  // generator repeat with short periods and would not look like noise.
  for (u8& b : noise) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 24);
  const Encoded e = Encode(noise, {}, {20000});
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.report.kinds, "raw");  // two segments, one merged raw region
  EXPECT_TRUE(e.report.all_raw);
  EXPECT_EQ(e.report.streams, 1u);
  // A refusal must leave the caller's buffer as it was, so just the marker remains.
  EXPECT_EQ(e.payload, std::vector<u8>{0xAA});
  const Encoded empty = Encode({});
  EXPECT_FALSE(empty.ok);
  EXPECT_TRUE(empty.report.all_raw);
}

// Records between raw noise: a raw region, the records, and the raw
// segments after them merged into one region with one stream.
TEST(McEncode, MixedSegments) {
  std::vector<u8> block(30000);
  unsigned x = 5;
  for (u8& b : block) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 24);
  const std::vector<u8> records = SensorRecords(3000);
  block.insert(block.end(), records.begin(), records.end());
  const u64 tail = block.size();
  block.insert(block.end(), 40000, 0);
  // x carries on from the noise in front, so the tail does not repeat it.
  for (u64 i = tail; i < block.size(); ++i) block[i] = static_cast<u8>((x = x * 1103515245 + 12345) >> 24);
  // The cuts make four segments: 30000 bytes of noise, the records, and two pieces of 20000 bytes
  // of noise. The last two must merge, so three kinds are reported and not four.
  const Encoded e = Encode(block, {}, {30000, tail, tail + 20000});
  ExpectDecodes(e, block);
  EXPECT_EQ(e.report.kinds, "raw+record+raw");
}

TEST(McEncode, RoutedPayloads) {
  const std::vector<u8> records = SensorRecords(20000);
  const Encoded plain = Encode(records);
  ASSERT_TRUE(plain.ok);
  for (const mm::EncodeOptions options :
       {mm::EncodeOptions{true, false, false, false}, mm::EncodeOptions{true, true, false, false},
        mm::EncodeOptions{true, false, true, false}, mm::EncodeOptions{true, true, false, true}}) {
    const Encoded e = Encode(records, options);
    ExpectDecodes(e, records);
    // Routing may replace the container's own coding only where that helps, so no set of options
    // may end up larger than the plain payload.
    EXPECT_LE(e.payload.size(), plain.payload.size());
    // Zero means no external blocks, and then the report must not count a stream for either
    // external coder.
    if (e.payload[2] == 0) {
      EXPECT_EQ(e.report.bsc_streams + e.report.cm_streams, 0u);
    }
    if (options.exhaustive) {
      EXPECT_FALSE(e.report.log.empty());
    }
  }
}

TEST(McEncode, NoStreamsMeansNoExternalBlocks) {
  const std::unique_ptr<mkav::Codec> codec = [] {
    // This object is gone once the lambda returns, before Encode is called, so the setting has to
    // be taken up while the codec is made.
    const kavtest::ScopedEnv no_streams("MKAV_MATH_NO_STREAMS", "1");
    return mkav::MakeCodec("mathcodec-x");
  }();
  ASSERT_NE(codec, nullptr);
  const std::vector<u8> records = SensorRecords(20000);
  std::vector<u8> out;
  ASSERT_TRUE(codec->Encode(records.data(), records.size(), mkav::BlockHint{}, out));
  EXPECT_EQ(out[1], 0);
  std::vector<u8> back(records.size());
  ASSERT_TRUE(codec->Decode(out.data(), out.size(), back.data(), back.size(), nullptr));
  EXPECT_EQ(back, records);
}

// Routes of single streams with given container estimates.
mcvec<mc::tv::ExtRoute> RouteOne(const mcvec<i64>& values, u64 estimate, bool text,
                                 mm::EncodeOptions options, u64 block = u64{1} << 20) {
  mcvec<mc::tv::ExtRoute> routes;
  mc::Route({values}, {estimate}, {static_cast<u8>(text ? 1 : 0)}, block, options, nullptr,
            routes);
  // One stream in has to give one route out, since the callers read routes[0] without looking at
  // the size.
  EXPECT_EQ(routes.size(), 1u);
  return routes;
}

TEST(McRoute, TextStreamsToContextMixing) {
  const mm::EncodeOptions x{false, false, true, false};
  const mcvec<i64> bytes(100, 'a');
  mcvec<i64> negative = bytes;
  negative[50] = -1;
  // One bit in the unit of the estimates, so 512 * bit stands for 64 bytes.
  const u64 bit = 65536;
  const struct {
    const char* name;
    const mcvec<i64>* values;
    u64 estimate;
    bool text;
    int coder;
    int form;
  } cases[] = {
      {"512 bits, bytes", &bytes, 512 * bit, true, 1, 0},
      {"512 bits, a negative value", &negative, 512 * bit, true, 1, 1},
      {"just below 512 bits", &bytes, 512 * bit - 1, true, -1, 0},
      {"not a text stream", &bytes, 512 * bit, false, -1, 0},
  };
  // Coder -1 leaves the stream in the container and 1 is context mixing. The letters fit the plain
  // byte form 0, but a single -1 does not fit a byte, so that stream needs form 1. Streams that
  // are not routed still report form 0 and width 1.
  for (const auto& c : cases) {
    const auto routes = RouteOne(*c.values, c.estimate, c.text, x);
    EXPECT_EQ(routes[0].coder, c.coder) << c.name;
    EXPECT_EQ(routes[0].form, c.form) << c.name;
    EXPECT_EQ(routes[0].width, 1) << c.name;
  }
  // An empty stream stays in the container even with an estimate that would otherwise be enough.
  const auto empty = RouteOne({}, 512 * bit, true, x);
  EXPECT_EQ(empty[0].coder, -1);
}

TEST(McRoute, Thresholds) {
  // A very repetitive stream: any trial codes it far below its estimate.
  mcvec<i64> values;
  for (int i = 0; i < 20000; ++i) values.push_back(i % 7 * 1000);
  const u64 kib = u64{1} << 29;  // 1 KiB in 1/65536 bits
  const mm::EncodeOptions bsc{true, false, false, false};
  const mm::EncodeOptions cm{false, true, false, false};
  // 2^19 units are 8 bits, so this estimate is one byte short of 4 KiB, the smallest size that
  // gets routed here. For context mixing the limit is 16 KiB, tried one single unit lower.
  EXPECT_EQ(RouteOne(values, 4 * kib - (u64{1} << 19), false, bsc)[0].coder, -1);  // 4095 B
  EXPECT_EQ(RouteOne(values, 4 * kib, false, bsc)[0].coder, 0);
  EXPECT_EQ(RouteOne(values, 16 * kib - 1, false, cm)[0].coder, -1);
  const auto routed = RouteOne(values, 16 * kib, false, cm);
  EXPECT_EQ(routed[0].coder, 1);
  EXPECT_EQ(routed[0].form, 2);
  EXPECT_EQ(routed[0].width, 2);  // zigzag of 6000 needs two bytes

  // A trial cost of exactly 95 % of the estimate stays in the container.
  // A large text stream of a large block skips the screen, so only the
  // trial decides.
  mcvec<i64> random;
  unsigned x = 3;
  for (int i = 0; i < 40000; ++i) random.push_back((x = x * 1103515245 + 12345) >> 24);
  u64 used = 0;
  // Runs the same coder on the same values, to learn the exact cost that the trial inside Route
  // will compare with the estimate.
  const mc::FormTrial trial =
      mc::TryForms(random, {{0, 1}}, 0x8000, mc::BscCoder(), &used, nullptr);
  // The loop finds the largest estimate e whose limit e - e / 20, in integers, does not exceed the
  // cost. With a cost of 95 it would climb from 95 to 100 (100 - 5 = 95) and stop there, because
  // 101 - 5 = 96. That is why a single unit more routes the stream in the last check.
  u64 estimate = trial.cost;
  while ((estimate + 1) - (estimate + 1) / 20 <= trial.cost) ++estimate;
  ASSERT_EQ(estimate - estimate / 20, trial.cost);
  // 2^34 units are 32 KiB. The checks below rely on the stream counting as large, so its size is
  // confirmed first.
  ASSERT_GT(estimate, u64{1} << 34);
  const u64 block = 8 << 20;
  EXPECT_EQ(RouteOne(random, estimate, true, bsc, block)[0].coder, -1);
  EXPECT_EQ(RouteOne(random, estimate + 1, true, bsc, block)[0].coder, 0);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
