#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <atomic>
#include <functional>
#include <string>

#include "core/codec/codec_lzma.h"
#include "core/codec/codec_zstd.h"
#include "tests/support/cancel_run.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

constexpr u64 KiB = 1024, MiB = 1024 * KiB;

// `size` bytes of text with noise (seeded by `seed`) in every eighth byte:
// seconds of work for these coders at several MiB.
kavtest::Bytes NoisyText(u64 size, u64 seed) {
  const kavtest::Bytes& text = kavtest::SampleText();
  kavtest::Bytes data(size);
  const kavtest::Bytes noise = kavtest::SampleRandom(data.size() / 8, seed);
  for (u64 i = 0; i < data.size(); ++i) data[i] = text[(i * 7) % text.size()];
  for (u64 i = 0; i < noise.size(); ++i) data[8 * i] = noise[i];
  return data;
}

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

// A frame coded within a bound decodes with the codec's decoder whatever
// the size of the chunks it was written in; one byte less room than it
// takes refuses it and leaves the output as it was.
TEST(Zstd, CodingWithinABoundTakesNoMoreRoom) {
  const kavtest::Bytes data = NoisyText(3 * MiB, 5);
  std::vector<u8> frame{7};
  ASSERT_TRUE(ZstdEncodeWithin(data.data(), data.size(), 1, data.size(), &frame));
  const u64 size = frame.size() - 1;
  ASSERT_GT(size, ZSTD_CStreamOutSize()) << "the frame must take several chunks";
  kavtest::Bytes back(data.size());
  ASSERT_TRUE(DecoderFor(kCodecZstd)->Decode(frame.data() + 1, size, back.data(), back.size(),
                                             nullptr));
  EXPECT_EQ(back, data);
  std::vector<u8> again{7};
  EXPECT_TRUE(ZstdEncodeWithin(data.data(), data.size(), 1, size, &again));
  EXPECT_EQ(again, frame);
  std::vector<u8> refused{7};
  EXPECT_FALSE(ZstdEncodeWithin(data.data(), data.size(), 1, size - 1, &refused));
  EXPECT_EQ(refused, std::vector<u8>{7});
  EXPECT_FALSE(ZstdEncodeWithin(data.data(), 0, 1, size, &refused));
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

// Inputs for the coders: text repeated, random bytes, and the two mixed, in
// sizes from one slice of input to several with a part slice at the end.
std::vector<std::pair<std::string, kavtest::Bytes>> SliceInputs() {
  const kavtest::Bytes& text = kavtest::SampleText();
  auto cut = [&](u64 n) {
    kavtest::Bytes out(n);
    for (u64 i = 0; i < n; ++i) out[i] = text[i % text.size()];
    return out;
  };
  kavtest::Bytes mixed = cut(600 * KiB);
  const kavtest::Bytes noise = kavtest::SampleRandom(300 * KiB, 5);
  mixed.insert(mixed.begin() + 200 * KiB, noise.begin(), noise.end());
  return {{"short text", cut(1000)},
          {"text of one slice", cut(256 * KiB)},
          {"text of several slices", cut(1 * MiB + 3)},
          {"random", kavtest::SampleRandom(700 * KiB + 1, 9)},
          {"text and random", mixed}};
}

// The one-shot frame the codec wrote before it fed its input in slices.
std::vector<u8> OneShotZstd(const kavtest::Bytes& data, int level) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, ZstdWindowLog(data.size()));
  ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  std::vector<u8> frame(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(c, frame.data(), frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  frame.resize(ZSTD_isError(n) ? 0 : n);
  return frame;
}

std::vector<u8> OneShotLzma(const kavtest::Bytes& data, u32 preset) {
  lzma_options_lzma options;
  EXPECT_FALSE(lzma_lzma_preset(&options, preset));
  options.dict_size = static_cast<u32>(LzmaDictionary(data.size()));
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<u8> block(1 + lzma_stream_buffer_bound(data.size()));
  EXPECT_EQ(lzma_properties_encode(filters, block.data()), LZMA_OK);
  std::size_t pos = 1;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), block.data(), &pos,
                                   block.size()),
            LZMA_OK);
  block.resize(pos);
  return block;
}

// Archives must not change with the way a coder is fed: the sliced coding
// gives exactly the one-shot bytes, after what `out` already held.
TEST(ZstdLzma, SlicedCodingGivesTheOneShotBytes) {
  const std::vector<u8> before = {1, 2, 3};
  for (const auto& [what, data] : SliceInputs()) {
    for (int level : {1, 3, 9, 19}) {
      std::vector<u8> out = before;
      ASSERT_TRUE(MakeZstdCodec("zstd-" + std::to_string(level))
                      ->Encode(data.data(), data.size(), BlockHint{}, out));
      std::vector<u8> expected = before;
      const std::vector<u8> frame = OneShotZstd(data, level);
      expected.insert(expected.end(), frame.begin(), frame.end());
      EXPECT_TRUE(out == expected) << what << " zstd-" << level;
    }
    for (u32 preset : {1u, 6u, 9u}) {
      std::vector<u8> out = before;
      ASSERT_TRUE(MakeLzmaCodec("lzma-" + std::to_string(preset))
                      ->Encode(data.data(), data.size(), BlockHint{}, out));
      std::vector<u8> expected = before;
      const std::vector<u8> block = OneShotLzma(data, preset);
      expected.insert(expected.end(), block.begin(), block.end());
      EXPECT_TRUE(out == expected) << what << " lzma-" << preset;
    }
  }
}

// A cancel from another thread ends a long coding call early with false and
// leaves `out` as it was; the flag set before the call stops it before any
// input is taken. zstd and LZMA2 take the input a slice at a time and count
// it as progress: their flag comes once a slice is counted, and after it at
// most one slice more is. The block-sorting coder counts a stage at a time:
// its flag comes once the first stage is counted, and the call must end
// cancelled all the same.
TEST(ZstdLzma, CancelStopsACodingCall) {
  const kavtest::Bytes data = NoisyText(24 * MiB, 3);
  const struct {
    const char* name;
    u64 slice;  // 0: counted in stages too large to bound what follows the flag
  } cases[] = {{"zstd-15", 256 * KiB}, {"lzma-9", 128 * KiB}, {"bsc-e0", 0}, {"bsc-e1", 0}, {"bsc-e2", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Codec> codec = MakeCodec(c.name);
    ASSERT_NE(codec, nullptr);
    for (bool set_before : {true, false}) {
      SCOPED_TRACE(set_before);
      std::atomic<bool> cancel{set_before};
      std::atomic<u64> counter{0};
      Progress progress;
      progress.cancel = &cancel;
      progress.counter = &counter;
      BlockHint hint;
      hint.progress = &progress;
      std::vector<u8> out = {7, 7};
      bool ok = true;
      const auto code = [&] { ok = codec->Encode(data.data(), data.size(), hint, out); };
      if (set_before) {
        code();
        EXPECT_EQ(counter.load(), 0u);
      } else {
        const u64 first = std::max<u64>(c.slice, 1);
        const kavtest::CancelRun run =
            kavtest::CancelWhen(cancel, [&] { return counter.load() >= first; }, code, &counter);
        ASSERT_TRUE(run.set_during_call) << "the coding ended before the flag was set";
        if (c.slice != 0) {
          EXPECT_LE(counter.load() - run.counter_at_flag, c.slice) << "input taken after the flag";
        }
      }
      EXPECT_FALSE(ok);
      EXPECT_TRUE(out == std::vector<u8>({7, 7}));
    }
  }
}

// Coding reports the block's bytes as it goes, not only once it is done (a
// large block took its seconds with the counter standing still): the counter
// moves during the call (a flag set once it moved still stops the call) and
// holds the whole block when the call has coded it. What is reported never
// changes the bytes coded.
TEST(ZstdLzma, CodingReportsProgressAsItGoes) {
  const kavtest::Bytes data = NoisyText(8 * MiB, 5);
  for (const char* name : {"zstd-9", "lzma-1", "bsc-e0", "bsc-e1", "bsc-e2"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<Codec> codec = MakeCodec(name);
    ASSERT_NE(codec, nullptr);
    std::atomic<u64> counter{0};
    Progress whole;
    whole.counter = &counter;
    BlockHint hint;
    hint.progress = &whole;
    std::vector<u8> reported, quiet;
    ASSERT_TRUE(codec->Encode(data.data(), data.size(), hint, reported));
    EXPECT_EQ(counter.load(), data.size());
    ASSERT_TRUE(codec->Encode(data.data(), data.size(), BlockHint{}, quiet));
    EXPECT_TRUE(reported == quiet);

    std::atomic<u64> during{0};
    std::atomic<bool> cancel{false};
    Progress watched;
    watched.counter = &during;
    watched.cancel = &cancel;
    hint.progress = &watched;
    std::vector<u8> out;
    bool ok = true;
    const kavtest::CancelRun run = kavtest::CancelWhen(
        cancel, [&] { return during.load() > 0; }, [&] { ok = codec->Encode(data.data(), data.size(), hint, out); });
    EXPECT_TRUE(run.set_during_call) << "the counter stood still until the call ended";
    EXPECT_FALSE(ok);
  }
}

// Decoding reports the block's bytes as it goes too: one large block of an
// extraction took its seconds with the counter standing still. The counter
// moves during the call and holds the whole block once it is decoded.
TEST(ZstdLzma, DecodingReportsProgressAsItGoes) {
  const kavtest::Bytes data = NoisyText(8 * MiB, 6);
  for (const char* name : {"lzma-1", "bsc-e0", "bsc-e1", "bsc-e2"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<Codec> codec = MakeCodec(name);
    ASSERT_NE(codec, nullptr);
    std::vector<u8> block;
    ASSERT_TRUE(codec->Encode(data.data(), data.size(), BlockHint{}, block));
    std::vector<u8> back(data.size());
    std::atomic<u64> counter{0};
    Progress whole;
    whole.counter = &counter;
    ASSERT_TRUE(codec->Decode(block.data(), block.size(), back.data(), back.size(), &whole));
    EXPECT_EQ(counter.load(), data.size());
    EXPECT_TRUE(back == data);

    std::atomic<u64> during{0};
    std::atomic<bool> cancel{false};
    Progress watched;
    watched.counter = &during;
    watched.cancel = &cancel;
    const kavtest::CancelRun run = kavtest::CancelWhen(cancel, [&] { return during.load() > 0; }, [&] {
      codec->Decode(block.data(), block.size(), back.data(), back.size(), &watched);
    });
    EXPECT_TRUE(run.set_during_call) << "the counter stood still until the call ended";
  }
}

// Decoding looks at the flag too: set before the call, a block-sorting or
// LZMA2 block is not decoded (each looks again every 256 KiB or 1 MiB of
// its output).
TEST(ZstdLzma, CancelStopsADecodingCall) {
  const kavtest::Bytes data = NoisyText(2 * MiB, 4);
  for (const char* name : {"lzma-1", "bsc-e0", "bsc-e1", "bsc-e2"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<Codec> codec = MakeCodec(name);
    ASSERT_NE(codec, nullptr);
    std::vector<u8> block;
    ASSERT_TRUE(codec->Encode(data.data(), data.size(), BlockHint{}, block));
    std::vector<u8> back(data.size());
    std::atomic<bool> cancel{true};
    std::atomic<u64> counter{0};
    Progress progress;
    progress.cancel = &cancel;
    progress.counter = &counter;
    EXPECT_FALSE(codec->Decode(block.data(), block.size(), back.data(), back.size(), &progress));
    EXPECT_EQ(counter.load(), 0u);
    cancel = false;
    EXPECT_TRUE(codec->Decode(block.data(), block.size(), back.data(), back.size(), &progress));
    EXPECT_TRUE(back == data);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
