// The "o1" block method: pinned payloads, round trips on real data, payloads
// that are short or cut inside a word, and o1 streams through the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "coders/kavbin/codec_o1.h"
#include "tests/support/samples.h"

namespace kavbin {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

Bytes O1(const Bytes& data) {
  Bytes out = {0x77};  // the payload is appended after what is there
  kavbin_o1_compress(data.data(), data.size(), KavCodecOptions{}, out);
  EXPECT_EQ(out.front(), 0x77);
  return Bytes(out.begin() + 1, out.end());
}

Bytes Decoded(const Bytes& payload, u64 n) {
  Bytes out(n, 0x5A);
  kavbin_o1_decompress(payload.data(), payload.size(), out.data(), n, nullptr);
  return out;
}

TEST(KavbinO1, PinnedPayloads) {
  const struct {
    const char* name;
    Bytes data;
    Bytes payload;
  } cases[] = {
      {"empty", {}, {0, 0, 0, 0}},
      {"abc", {'a', 'b', 'c'}, {0x00, 0x9C, 0x9D, 0x9E}},
      {"a", {'a'}, {0x00, 0x00, 0x00, 0x9E}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(O1(c.data), c.payload) << c.name;
    EXPECT_EQ(Decoded(c.payload, c.data.size()), c.data) << c.name;
  }
  const Bytes zeros(1000, 0);
  const Bytes payload = O1(zeros);
  EXPECT_EQ(payload.size(), 28u);
  EXPECT_EQ(Decoded(payload, zeros.size()), zeros);
}

TEST(KavbinO1, RoundTripsRealData) {
  std::vector<kavtest::Sample> inputs = kavtest::AllSamples(1 << 20);
  inputs.push_back({"random 65537", kavtest::SampleRandom(65537, 3)});
  for (const kavtest::Sample& s : inputs) {
    const Bytes payload = O1(s.data);
    EXPECT_EQ(payload.size() % 4, 0u) << s.name;
    EXPECT_GE(payload.size(), 4u) << s.name;
    EXPECT_TRUE(Decoded(payload, s.data.size()) == s.data) << s.name;
  }
}

// Missing bytes read as zero: a payload cut inside a word decodes like the
// one padded with zero bytes, and a decoder that asks for more words than
// there are gets zeros; nothing fails.
TEST(KavbinO1, ShortPayloadsDecodeWithoutError) {
  const Bytes text(kavtest::SampleText().begin(), kavtest::SampleText().begin() + 5000);
  const Bytes payload = O1(text);
  for (u64 cut : {u64{0}, u64{1}, u64{5}, u64{6}, u64{7}, payload.size() - 1}) {
    Bytes shortened(payload.begin(), payload.begin() + cut);
    Bytes padded = shortened;
    padded.resize((cut + 3) / 4 * 4 + 64, 0);
    EXPECT_EQ(Decoded(shortened, text.size()), Decoded(padded, text.size())) << cut;
  }
  EXPECT_EQ(Decoded({}, 0), Bytes{});
}

// Each block starts from the same model: the payload of a block does not
// depend on what came before it in the stream.
TEST(KavbinO1, EveryStreamStartsAfterAZero) {
  KavBinConfig config;
  config.method = 1;
  config.blocks = 2;
  config.threads = 2;
  const Bytes data = kavtest::SampleSource().size() > 200000
                         ? Bytes(kavtest::SampleSource().begin(), kavtest::SampleSource().begin() + 200000)
                         : kavtest::SampleSource();
  KavBinMetrics metrics;
  const Bytes stream = kavbin_compress(data, metrics, config);
  EXPECT_EQ(stream[6], 1);
  EXPECT_EQ(metrics.stages.back().name, "codec:o1 x2");
  EXPECT_TRUE(kavbin_decompress(stream, nullptr, nullptr, 2) == data);
  // The second block's payload is the o1 payload of its bytes alone.
  const Bytes second(data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2 & ~u64{15}), data.end());
  const Bytes alone = O1(second);
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), stream.end() - static_cast<std::ptrdiff_t>(alone.size())));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavbin
