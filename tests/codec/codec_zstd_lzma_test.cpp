#include <gtest/gtest.h>
#include <zstd.h>

#include "core/codec/codec_lzma.h"
#include "core/codec/codec_zstd.h"
#include "tests/support/samples.h"

namespace mkav {
namespace {

constexpr u64 KiB = 1024, MiB = 1024 * KiB;

TEST(Zstd, WindowLogAndMemoryBySize) {
  const struct {
    u64 size;
    int log;
    u64 memory;
  } cases[] = {
      {1, 18, 101187584},           {256 * KiB, 18, 101187584},  {256 * KiB + 1, 19, 101711872},
      {300 * KiB, 19, 101711872},   {1 * MiB, 20, 102760448},    {2 * MiB, 21, 104857600},
      {4 * MiB, 22, 109051904},     {8 * MiB, 23, 117440512},    {16 * MiB, 24, 134217728},
      {32 * MiB, 25, 167772160},    {64 * MiB, 26, 234881024},   {64 * MiB + 1, 27, 369098752},
      {u64{1} << 40, 27, 369098752},
  };
  auto codec = MakeZstdCodec("zstd-3");
  for (const auto& c : cases) {
    EXPECT_EQ(ZstdWindowLog(c.size), c.log) << c.size;
    EXPECT_EQ(codec->EncodeMemory(c.size), c.memory) << c.size;
  }
  EXPECT_EQ(codec->DecodeMemory(nullptr, 0, 1 << 30), 16 * MiB);
  EXPECT_EQ(codec->Speed(false), 60.0);
  EXPECT_EQ(codec->MaxBlock(), 1073741824u);
}

TEST(Zstd, NameKeepsLeadingZero) {
  auto codec = MakeZstdCodec("zstd-05");
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->Name(), "zstd-05");
  // Level 5 and "zstd-5" code identically.
  const kavtest::Bytes& text = kavtest::SampleText();
  std::vector<u8> a, b;
  ASSERT_TRUE(codec->Encode(text.data(), text.size(), BlockHint{}, a));
  ASSERT_TRUE(MakeZstdCodec("zstd-5")->Encode(text.data(), text.size(), BlockHint{}, b));
  EXPECT_EQ(a, b);
}

// A hand-made frame: 4-byte content size, no single-segment flag, the given
// window descriptor, one raw block of five bytes.
std::vector<u8> FrameWithWindowLog(int log) {
  return {0x28, 0xB5, 0x2F, 0xFD, 0x80, static_cast<u8>((log - 10) << 3),
          5,    0,    0,    0,    0x29, 0x00,
          0x00, 'h',  'e',  'l',  'l',  'o'};
}

TEST(Zstd, RefusesFramesItCannotBound) {
  const Codec* d = DecoderFor(kCodecZstd);
  u8 dst[5];
  std::vector<u8> ok = FrameWithWindowLog(27);
  EXPECT_TRUE(d->Decode(ok.data(), ok.size(), dst, 5, nullptr));
  std::vector<u8> wide = FrameWithWindowLog(28);
  EXPECT_FALSE(d->Decode(wide.data(), wide.size(), dst, 5, nullptr));

  // Another writer's frame without its content size.
  const kavtest::Bytes& text = kavtest::SampleText();
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::vector<u8> frame(ZSTD_compressBound(1000));
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer in{text.data(), 1000, 0};
  ASSERT_EQ(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  std::vector<u8> back(1000);
  EXPECT_FALSE(d->Decode(frame.data(), out.pos, back.data(), 1000, nullptr));
}

TEST(Lzma, DictionaryBySize) {
  const struct {
    u64 size, dictionary;
  } cases[] = {
      {1, 256 * KiB},          {256 * KiB, 256 * KiB},   {256 * KiB + 1, 512 * KiB},
      {1 * MiB, 1 * MiB},      {3 * MiB, 4 * MiB},       {64 * MiB, 64 * MiB},
      {64 * MiB + 1, 128 * MiB}, {u64{1} << 40, 128 * MiB},
  };
  for (const auto& c : cases) EXPECT_EQ(LzmaDictionary(c.size), c.dictionary) << c.size;
}

TEST(Lzma, FiveByteBlockUsesSmallestDictionary) {
  auto codec = MakeLzmaCodec("lzma-6");
  const u8 data[5] = {'h', 'e', 'l', 'l', 'o'};
  std::vector<u8> out;
  ASSERT_TRUE(codec->Encode(data, 5, BlockHint{}, out));
  EXPECT_EQ(out[0], 12) << "property byte of a 256 KiB dictionary";
  EXPECT_EQ(codec->DecodeMemory(out.data(), out.size(), 5), 256 * KiB + 8 * MiB);
}

TEST(Lzma, PropertyByteLimits) {
  auto codec = MakeLzmaCodec("lzma-1");
  const kavtest::Bytes& text = kavtest::SampleText();
  std::vector<u8> block;
  ASSERT_TRUE(codec->Encode(text.data(), 10000, BlockHint{}, block));
  std::vector<u8> back(10000);
  const struct {
    u8 property;
    bool accepted;
    u64 memory;
  } cases[] = {
      {37, true, 1610612736 + 8 * MiB},
      {38, false, 2147483648ull + 8 * MiB},
      {40, false, 4303355903ull},
      {41, false, 1 * MiB},
  };
  for (const auto& c : cases) {
    std::vector<u8> b = block;
    b[0] = c.property;
    EXPECT_EQ(codec->Decode(b.data(), b.size(), back.data(), back.size(), nullptr), c.accepted)
        << int(c.property);
    EXPECT_EQ(codec->DecodeMemory(b.data(), b.size(), 10000), c.memory) << int(c.property);
  }
  EXPECT_EQ(codec->DecodeMemory(nullptr, 0, 10000), 1 * MiB);
  EXPECT_EQ(std::vector<u8>(text.begin(), text.begin() + 10000), back);
}

TEST(Lzma, FiguresFollowPresetAndLibrary) {
  auto fast = MakeLzmaCodec("lzma-3");
  auto slow = MakeLzmaCodec("lzma-4");
  EXPECT_EQ(fast->Speed(true), 20.0);
  EXPECT_EQ(slow->Speed(true), 7.0);
  // The library's figure for the chosen dictionary, plus 8 MiB of slack.
  EXPECT_GT(slow->EncodeMemory(100 * MiB), 128 * MiB);
  EXPECT_LT(slow->EncodeMemory(1000), slow->EncodeMemory(100 * MiB));
}

}  // namespace
}  // namespace mkav
