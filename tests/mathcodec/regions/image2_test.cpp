#include "coders/mathcodec/regions/image2.h"

#include <gtest/gtest.h>

#include "coders/mathcodec/mathcodec.h"
#include "core/common/leb128.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

namespace m2 = mc::m2;

m2::FI2 Program(u64 width, int sample_bytes, int predictor, std::vector<i64> edges = {},
                int flags = 0, std::vector<i64> biases = {}) {
  m2::FI2 p;
  p.width = width;
  p.sample_bytes = sample_bytes;
  p.predictor = predictor;
  p.edges = std::move(edges);
  p.flags = flags;
  p.biases = std::move(biases);
  return p;
}

// A raster of `rows` x `width` samples, mostly flat with busy patches, as
// bytes of the given sample size and order, plus `tail` bytes.
std::vector<u8> Raster(u64 width, u64 rows, int sample_bytes, bool big_endian, u64 tail) {
  std::vector<u8> out;
  u32 x = 99;
  for (u64 r = 0; r < rows; ++r) {
    for (u64 c = 0; c < width; ++c) {
      x = x * 1103515245 + 12345;
      const bool busy = (r / 8 + c / 8) % 3 == 0;
      const u32 v = busy ? (x >> 16) : 1000 + static_cast<u32>(r / 4);
      if (sample_bytes == 1) {
        out.push_back(static_cast<u8>(v));
      } else {
        const u8 lo = static_cast<u8>(v), hi = static_cast<u8>(v >> 8);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
      }
    }
  }
  for (u64 t = 0; t < tail; ++t) out.push_back(static_cast<u8>(0xA0 + t));
  return out;
}

void RoundTrip(const m2::FI2& p, const std::vector<u8>& data, const char* what) {
  const m2::Prog prog = {Image2Region(data.size(), p)};
  const std::vector<u8> payload = EncodeRegions(prog, data);
  std::vector<u8> out(data.size(), 0xEE);
  ASSERT_TRUE(mkav::mathcodec::Decode(payload.data(), payload.size(), out.data(), out.size()))
      << what;
  EXPECT_EQ(out, data) << what;
}

TEST(McImage2, RoundTrips) {
  const std::vector<i64> edges = {0, 3, 40, 700, 9000};
  for (int predictor = 0; predictor <= 4; ++predictor) {
    for (const int sb : {1, 2}) {
      for (const bool big_endian : {false, true}) {
        for (const int is_signed : {0, 1}) {
          m2::FI2 p = Program(29, sb, predictor, edges, m2::kImage2Runs);
          p.is_signed = is_signed;
          p.big_endian = big_endian ? 1 : 0;
          RoundTrip(p, Raster(29, 23, sb, big_endian, sb == 2 ? 1 : 0), "runs");
        }
      }
    }
    RoundTrip(Program(16, 2, predictor), Raster(16, 40, 2, false, 0), "one bucket");
    RoundTrip(Program(16, 2, predictor, {5}), Raster(16, 40, 2, false, 1), "one edge");
    RoundTrip(Program(31, 2, predictor, edges, m2::kImage2Biases, {-3, 7, 100, -2, 0, 5}),
              Raster(31, 20, 2, false, 0), "biases");
    RoundTrip(Program(31, 1, predictor, edges, m2::kImage2Biases | m2::kImage2Runs, {0, 7, 1, 2, 3, 4}),
              Raster(31, 20, 1, false, 0), "runs and biases");
  }
  // Shorter than one sample; the smallest width; fewer samples than two rows.
  RoundTrip(Program(3, 2, 4, {0, 10}, m2::kImage2Runs), {0x42}, "one byte");
  RoundTrip(Program(3, 1, 3, {0, 10}, m2::kImage2Runs), Raster(3, 30, 1, false, 0), "width 3");
  RoundTrip(Program(50, 2, 2, edges), Raster(50, 1, 2, true, 1), "one row");
}

// Activities read only the two rows above (0 before the region).
TEST(McImage2, ActivitiesAndBuckets) {
  const u64 w = 3;
  std::vector<mc::i32> seq(2 * w + 2 + 9, 0);
  mc::i32* x = seq.data() + 2 * w + 2;
  const mc::i32 samples[9] = {1, 5, 2, 7, 7, 3, 0, 9, 4};
  std::copy(samples, samples + 9, x);
  u32 acts[9];
  m2::i2_acts(x, 0, 9, w, acts);
  const u32 want[9] = {0, 1, 6, 14, 21, 25, 22, 21, 26};
  EXPECT_TRUE(std::equal(acts, acts + 9, want));
  const m2::I2Lut lut = m2::i2_lut({0, 4, 10});
  EXPECT_EQ(lut.clamp, 10);
  EXPECT_EQ(lut.table, (std::vector<u8>{0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
}

TEST(McImage2, StreamLayout) {
  const u8 data[] = {10, 10, 10, 10, 10, 10, 11, 12, 10, 10, 10, 90, 10, 10, 10, 10, 10};
  const auto streams_of = [&](const m2::FI2& p) {
    m2::Streams streams;
    m2::K_IMAGE2.forward(p, data, sizeof data, streams);
    return streams;
  };
  // One edge e: activities above it are clamped to it, so every sample
  // lands in bucket 0 and the top bucket stays empty.
  m2::Streams s = streams_of(Program(4, 1, 0, {2}));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].size(), sizeof data);
  EXPECT_TRUE(s[1].empty());
  EXPECT_TRUE(s[2].empty());
  // Two bytes a sample: the odd byte goes to the tail stream.
  s = streams_of(Program(4, 2, 0));
  EXPECT_EQ(s[0].size(), 8u);
  EXPECT_EQ(s[1], (mcvec<i64>{10}));
  // Run mode: the residuals of bucket 0 (with a lone edge 0, every sample)
  // as run lengths of zeros and the literals between them.
  s = streams_of(Program(4, 1, 0, {0}, m2::kImage2Runs));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (mcvec<i64>{0, 10, 5, 1, 0, 1, 0, -2, 2, 80, 0, -80, 4}));
  EXPECT_TRUE(s[1].empty());
  // With a second edge, bucket 0 holds exactly the samples of activity 0.
  s = streams_of(Program(4, 1, 0, {0, 100}, m2::kImage2Runs));
  EXPECT_EQ(s[0], (mcvec<i64>{0, 10, 1}));
  EXPECT_EQ(s[1], (mcvec<i64>{0, 0, 0, 0, 1, 1, -2, 0, 0, 80, -80, 0, 0, 0, 0}));
  EXPECT_TRUE(s[2].empty());
  // No zero residual at all: a run of 0 before every literal, and a final 0.
  const u8 ramp[] = {1, 2, 3, 4, 5};
  s.clear();
  m2::K_IMAGE2.forward(Program(8, 1, 1, {0}, m2::kImage2Runs), ramp, 5, s);
  EXPECT_EQ(s[0], (mcvec<i64>{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0}));
  // An empty bucket 0 stays empty.
  s.clear();
  m2::K_IMAGE2.forward(Program(8, 2, 1, {0}, m2::kImage2Runs), ramp, 1, s);
  EXPECT_TRUE(s[0].empty());
  EXPECT_EQ(s[2], (mcvec<i64>{1}));
}

std::string ReadMessage(std::vector<u8> body, u64 len = 1000) {
  std::vector<u8> bytes = {'M', 'C', 'P', '2', 1};
  mkav::PutLeb128(bytes, len);
  bytes.push_back(3);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return Message([&] {
    mc::Rd rd{bytes.data(), bytes.data() + bytes.size()};
    m2::read_prog(rd, len);
  });
}

TEST(McImage2, ReaderMessages) {
  const struct {
    const char* what;
    std::vector<u8> body;
    const char* message;
  } cases[] = {
      {"sound", {3, 2, 0, 0, 4, 0, 1}, ""},
      {"width cut", {0x83}, "truncated"},
      {"flags missing", {3, 2, 0, 0, 4}, "truncated"},
      {"width 2", {2, 2, 0, 0, 4, 0, 1}, "bad image2 frame"},
      {"sample bytes 4", {3, 4, 0, 0, 4, 0, 1}, "bad image2 frame"},
      {"predictor 5", {3, 2, 0, 0, 5, 0, 1}, "bad image2 frame"},
      {"flags 4", {3, 2, 0, 0, 4, 4, 1}, "bad image2 frame"},
      {"any sign and order bytes", {3, 1, 7, 200, 0, 0, 1}, ""},
      {"no buckets", {3, 2, 0, 0, 4, 0, 0}, "bad image2 bucket count"},
      {"257 buckets", {3, 2, 0, 0, 4, 0, 0x81, 0x02}, "bad image2 bucket count"},
      {"edge cut", {3, 2, 0, 0, 4, 0, 3, 5}, "truncated"},
      {"edge 2^20", {3, 2, 0, 0, 4, 0, 2, 0x80, 0x80, 0x40}, ""},
      {"edge above 2^20", {3, 2, 0, 0, 4, 0, 2, 0x81, 0x80, 0x40}, "bad image2 edge"},
      {"equal edges", {3, 2, 0, 0, 4, 0, 3, 5, 5}, "bad image2 edge"},
      {"falling edges", {3, 2, 0, 0, 4, 0, 3, 5, 4}, "bad image2 edge"},
      {"runs without edges", {3, 2, 0, 0, 4, 2, 1}, "image2 run mode needs a zero-activity bucket"},
      {"runs above 1", {3, 2, 0, 0, 4, 2, 2, 1}, "image2 run mode needs a zero-activity bucket"},
      {"runs", {3, 2, 0, 0, 4, 2, 2, 0}, ""},
      {"bias cut", {3, 2, 0, 0, 4, 1, 2, 9, 4}, "truncated"},
      {"biases", {3, 2, 0, 0, 4, 1, 2, 9, 4, 3}, ""},
      {"runs with a zero first bias", {3, 2, 0, 0, 4, 3, 2, 0, 0, 3}, ""},
      {"runs with a first bias", {3, 2, 0, 0, 4, 3, 2, 0, 1, 0}, "bad image2 frame"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadMessage(c.body), c.message) << c.what;
  // Written programs read back to the same bytes.
  const m2::FI2 p = Program(70000, 1, 3, {0, 1, 1048576}, 3, {0, -5, 9, 1});
  mcvec<u8> bytes;
  m2::K_IMAGE2.write(p, bytes);
  EXPECT_EQ(ReadMessage({bytes.begin(), bytes.end()}), "");
  EXPECT_EQ(bytes, (mcvec<u8>{0xF0, 0xA2, 0x04, 1, 0, 0, 3, 3, 4, 0, 1, 0x80, 0x80, 0x40, 0, 9, 18, 2}));
}

std::string InverseMessage(const m2::FI2& p, const m2::Streams& streams, u64 len) {
  const std::vector<u8> payload = BuildPayload({Image2Region(len, p)}, streams);
  std::vector<u8> out(len);
  std::string error;
  mkav::mathcodec::detail::DecodeChecked(payload.data(), payload.size(), out.data(), len, nullptr,
                                         &error);
  return error;
}

TEST(McImage2, InverseMessages) {
  const m2::FI2 two = Program(3, 1, 0, {1});
  EXPECT_EQ(InverseMessage(two, {{1, 2}, {3}, {}}, 4), "check: image2 length");
  EXPECT_EQ(InverseMessage(two, {{1, 2, 3, 4}, {}, {}}, 4), "");
  EXPECT_EQ(InverseMessage(two, {{1, 2, 3, 4}, {}, {9}}, 4), "check: tail length");
  // Sample 0 falls in bucket 0, samples 1 and 2 in bucket 1.
  EXPECT_EQ(InverseMessage(Program(3, 1, 0, {0, 5}), {{1, 9}, {2}, {}, {}}, 3),
            "check: image2: bucket past its stream");
  // Run mode: a literal without its count, and counts without literals.
  const m2::FI2 runs = Program(3, 1, 0, {0}, m2::kImage2Runs);
  EXPECT_EQ(InverseMessage(runs, {{0, 5, 2}, {}, {}}, 4), "check: image2: bucket past its stream");
  EXPECT_EQ(InverseMessage(runs, {{0, 5}, {}, {}}, 2), "check: image2: bucket past its stream");
  EXPECT_EQ(InverseMessage(runs, {{0, 5, 3}, {}, {}}, 4), "");
  // A row wider than the region and than 8192 samples.
  EXPECT_EQ(InverseMessage(Program(8193, 1, 0), {{}, {}}, 0), "check: bad image2 frame");
  EXPECT_EQ(InverseMessage(Program(8192, 1, 0), {{}, {}}, 0), "");
  EXPECT_EQ(InverseMessage(Program(9000, 1, 0), {mcvec<i64>(9000, 0), {}}, 9000), "");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
