// The super shapes: their start values and memory, and round trips of both
// shapes on real data, including the binary shape's fast mode.
#include <gtest/gtest.h>

#include <memory>

#include "coders/kavcm/kav_drive.h"
#include "tests/support/samples.h"

namespace kavdrive {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

template <class S>
Bytes EncodeWith(u32 level, const Bytes& data) {
  Driver<S> driver(level);
  kavflow::MemoryInput in(data.data(), data.size());
  Bytes words;
  kavflow::VectorOutput out(&words);
  driver.encode(&in, &out);
  return words;
}

template <class S>
Bytes DecodeWith(u32 level, const Bytes& words, u64 n) {
  Driver<S> driver(level);
  kavflow::MemoryInput in(words.data(), words.size());
  Bytes back;
  kavflow::VectorOutput out(&back);
  driver.decode(&in, &out, n);
  return back;
}

TEST(KavcmSuper, StartValues) {
  auto text = std::make_unique<Parts<SuperText>>(0);
  EXPECT_EQ(SuperText::width, 32);
  EXPECT_EQ(SuperText::bias_lane, 29);
  EXPECT_EQ(text->weight_block.size, 4096u * 32 * 2);
  EXPECT_EQ(text->weights[0], 494);
  EXPECT_EQ(text->weights[28], 494);
  EXPECT_EQ(text->weights[29], 0) << "bias lane";
  EXPECT_EQ(text->weights[31], 0) << "count lane";
  EXPECT_EQ(text->weights2[131071 * 32 + 28], 494);
  EXPECT_EQ(text->weights2[131071 * 32 + 29], 0);
  const std::int16_t fresh_final[8] = {4096, 4096, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(text->final_weights[1023 * 8 + k], fresh_final[k]) << k;
  EXPECT_EQ(text->stream_state.expected_symbol, 256u);
  EXPECT_NE(text->stream_state.ring, nullptr);
  EXPECT_NE(text->contexts.byte_ring, nullptr);

  auto binary = std::make_unique<Parts<SuperBinary>>(1);
  EXPECT_EQ(SuperBinary::bias_lane, 28);
  EXPECT_EQ(binary->weights[27], 512) << "the match lane starts like the others";
  EXPECT_EQ(binary->weights[28], 0);
  EXPECT_EQ(binary->weights2[27], 512);
  EXPECT_EQ(binary->contexts.byte_ring, nullptr);

  auto max = std::make_unique<Parts<MaxText>>(0);
  EXPECT_EQ(max->weights2, nullptr) << "the max shapes have no second mixer";
  EXPECT_EQ(max->stream_state.ring, nullptr);
}

// What the codec announces for a super block covers the model; it decodes
// levels up to 11 only.
TEST(KavcmSuper, DecodeMemoryCoversTheModel) {
  for (u32 level = 0; level <= 11; ++level) {
    const u64 announced = (u64{0x3A0000} << level) + (u64{56} << 20);
    EXPECT_LE(PartsMemory<SuperText>(level), announced) << level;
    EXPECT_LE(PartsMemory<SuperBinary>(level), announced) << level;
    EXPECT_GT(PartsMemory<SuperText>(level), PartsMemory<MaxText>(level)) << level;
  }
}

TEST(KavcmSuper, RoundTripsBothShapesOnAllSamples) {
  for (const kavtest::Sample& s : kavtest::AllSamples(24 << 10)) {
    const Bytes t = EncodeWith<SuperText>(0, s.data);
    EXPECT_EQ(DecodeWith<SuperText>(0, t, s.data.size()), s.data) << "text " << s.name;
    const Bytes b = EncodeWith<SuperBinary>(0, s.data);
    EXPECT_EQ(DecodeWith<SuperBinary>(0, b, s.data.size()), s.data) << "binary " << s.name;
    if (s.data.empty()) {
      EXPECT_EQ(t, Bytes(4, 0)) << "one zero word ends an empty stream";
    }
  }
}

// Beyond 25000 symbols without a match the binary shape codes in fast mode;
// the stream state still follows every byte, so coding resumes in step.
TEST(KavcmSuper, BinaryFastModeAndBack) {
  Bytes data = kavtest::SampleRandom(40000, 5);
  const Bytes again(data.begin() + 1000, data.begin() + 9000);
  data.insert(data.end(), again.begin(), again.end());
  const Bytes elf = kavtest::SampleElf();
  data.insert(data.end(), elf.begin(), elf.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(elf.size(), 30000)));
  const Bytes words = EncodeWith<SuperBinary>(2, data);
  EXPECT_EQ(DecodeWith<SuperBinary>(2, words, data.size()), data);
  EXPECT_LT(words.size(), data.size() - 6000) << "the repeat is found";
}

// The text shape at a higher level, and on source code with deep brackets.
TEST(KavcmSuper, TextAtLevelThree) {
  Bytes data = kavtest::SampleSource();
  data.resize(std::min<std::size_t>(data.size(), 60000));
  const Bytes words = EncodeWith<SuperText>(3, data);
  EXPECT_EQ(DecodeWith<SuperText>(3, words, data.size()), data);
  EXPECT_LT(words.size(), data.size() / 3);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavdrive
