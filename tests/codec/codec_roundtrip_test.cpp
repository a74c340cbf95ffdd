// Every codec round-trips real data through its own object and through the
// shared decoder of its id, and refuses damaged blocks without crashing.
#include <gtest/gtest.h>

#include "core/codec/codec.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

std::vector<std::string> AllCodecNames() {
  std::vector<std::string> names = {"store", "bsc-e0", "bsc-e1", "bsc-e2"};
  for (int level = 1; level <= 19; ++level) names.push_back("zstd-" + std::to_string(level));
  for (int preset = 0; preset <= 9; ++preset) names.push_back("lzma-" + std::to_string(preset));
  return names;
}

class CodecRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(CodecRoundTrip, RealDataThroughOwnAndSharedDecoder) {
  const std::unique_ptr<Codec> codec = MakeCodec(GetParam());
  ASSERT_NE(codec, nullptr);
  const Codec* shared = DecoderFor(codec->Id());
  ASSERT_NE(shared, nullptr);
  for (const kavtest::Sample& s : kavtest::AllSamples(256 << 10)) {
    std::vector<u8> out = {0xAB, 0xCD};  // coded bytes are appended
    const bool ok = codec->Encode(s.data.data(), s.data.size(), BlockHint{}, out);
    if (s.data.empty() && codec->Id() != kCodecStore) {
      EXPECT_FALSE(ok) << s.name;
      EXPECT_EQ(out.size(), 2u) << "a failed encode keeps the old length";
      continue;
    }
    ASSERT_TRUE(ok) << s.name;
    ASSERT_EQ(out[0], 0xAB);
    const u8* block = out.data() + 2;
    const u64 stored = out.size() - 2;
    for (const Codec* decoder : {static_cast<const Codec*>(codec.get()), shared}) {
      std::vector<u8> back(s.data.size() + 1, 0xEE);
      ASSERT_TRUE(decoder->Decode(block, stored, back.data(), s.data.size(), nullptr)) << s.name;
      back.pop_back();
      EXPECT_EQ(back, s.data) << s.name;
    }
    if (s.name == "text" && codec->Id() != kCodecStore) {
      EXPECT_LT(stored, s.data.size() / 2) << "text must shrink";
    }
  }
}

// Damaged blocks: never a crash; truncation and a wrong raw size are refused.
TEST_P(CodecRoundTrip, DamagedBlocks) {
  const std::unique_ptr<Codec> codec = MakeCodec(GetParam());
  ASSERT_NE(codec, nullptr);
  const kavtest::Bytes& input = kavtest::SampleText();
  const u64 n = std::min<u64>(input.size(), 64 << 10);
  std::vector<u8> block;
  ASSERT_TRUE(codec->Encode(input.data(), n, BlockHint{}, block));
  std::vector<u8> dst(n + 64);

  EXPECT_FALSE(codec->Decode(block.data(), block.size(), dst.data(), n + 1, nullptr));
  EXPECT_FALSE(codec->Decode(block.data(), block.size(), dst.data(), n - 1, nullptr));
  for (u64 cut : {u64{0}, u64{1}, block.size() / 2, block.size() - 1}) {
    std::vector<u8> part(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(codec->Decode(part.data(), part.size(), dst.data(), n, nullptr)) << cut;
  }
  // Flips anywhere must not crash; a codec without a checksum of its own may
  // decode a flipped block to other bytes (the archive's CRC-32C catches it).
  kavtest::Bytes noise = kavtest::SampleRandom(64, 11);
  for (std::size_t i = 0; i < noise.size(); ++i) {
    std::vector<u8> bad = block;
    const std::size_t at = (noise[i] * 2654435761u + i * 977) % bad.size();
    bad[at] ^= static_cast<u8>(1u << (i % 8));
    (void)codec->Decode(bad.data(), bad.size(), dst.data(), n, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(AllCodecs, CodecRoundTrip, ::testing::ValuesIn(AllCodecNames()),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
