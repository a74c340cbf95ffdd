// The archive codec over the KBIN stream: names, figures, the hint's
// choices, round trips on real data, progress, cancellation and refusals,
// and the decoder's memory bound.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "coders/kavbin/cm_tables.h"
#include "coders/kavbin/codec_cm.h"
#include "coders/kavbin/codec_kavbin.h"
#include "coders/kavbin/kavbinary.h"
#include "core/codec/codec.h"
#include "core/codec/detect.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

constexpr u64 kMiB = u64{1} << 20;

TEST(KavbinCodec, Names) {
  const std::pair<const char*, int> cases[] = {
      {"kavbin-f", 0},  {"kavbin-b", 1},  {"kavbin-m", 2},   {"kavbin-x", -1}, {"kavbin-", -1},
      {"kavbin-bb", -1}, {"kavbin-M", -1}, {"kavbin-m ", -1}, {"kavbin", -1},
  };
  for (const auto& [name, profile] : cases) {
    const std::unique_ptr<Codec> codec = MakeCodec(name);
    if (profile < 0) {
      EXPECT_EQ(codec, nullptr) << name;
      continue;
    }
    ASSERT_NE(codec, nullptr) << name;
    EXPECT_EQ(codec->Id(), 5);
    EXPECT_EQ(codec->Name(), name);
  }
  // The first seven characters are the registry's business.
  EXPECT_NE(MakeKavbinCodec("xxxxxxxm"), nullptr);
  const Codec* shared = DecoderFor(kCodecKavbin);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Name(), "kavbin-b");
}

TEST(KavbinCodec, Figures) {
  const auto f = MakeCodec("kavbin-f");
  const auto m = MakeCodec("kavbin-m");
  EXPECT_EQ(f->MaxBlock(), 64 * kMiB);
  EXPECT_EQ(f->Speed(true), 12.0);
  EXPECT_EQ(f->Speed(false), 12.0);
  const unsigned hardware = std::thread::hardware_concurrency();
  EXPECT_EQ(f->Threads(), hardware >= 1 && hardware <= 3 ? static_cast<int>(hardware) : 4);
  EXPECT_EQ(f->ThreadsFor(64 * kMiB), f->Threads());
  // The planning figure where it covers the real need.
  EXPECT_EQ(f->EncodeMemory(kMiB), 60 * kMiB);
  // Four level-2 models of 16 MiB blocks need more than the planned 480 MiB.
  EXPECT_GE(m->EncodeMemory(64 * kMiB), kavbin::kavbin_encode_memory(64 * kMiB, 2, m->Threads()));
  EXPECT_GE(m->EncodeMemory(64 * kMiB), 480 * kMiB);
  const u64 largest_model = kavbin::kavbin_cm_default_memory(2, 16 * kMiB);
  EXPECT_GT(4 * largest_model, 600 * kMiB);
  EXPECT_EQ(f->DecodeMemory(nullptr, 0, 64 * kMiB), 4 * largest_model);
  EXPECT_EQ(f->DecodeMemory(nullptr, 0, 100), kavbin::kavbin_cm_limit(100));
}

struct Decoded {
  bool ok;
  Bytes data;
};

Decoded RoundTrip(const Codec& codec, const Bytes& data, const BlockHint& hint = {}) {
  Bytes stored = {0xAB};
  if (!codec.Encode(data.data(), data.size(), hint, stored)) return {false, {}};
  EXPECT_EQ(stored[0], 0xAB) << "appended after what out held";
  Bytes back(data.size());
  const bool ok = DecoderFor(kCodecKavbin)
                      ->Decode(stored.data() + 1, stored.size() - 1, back.data(), back.size(),
                               nullptr);
  return {ok, back};
}

TEST(KavbinCodec, RoundTripsRealData) {
  const std::size_t limit = 40 * 1024;
  for (const char* name : {"kavbin-f", "kavbin-b", "kavbin-m"}) {
    const auto codec = MakeCodec(name);
    for (const kavtest::Sample& s : kavtest::AllSamples(limit)) {
      const Decoded d = RoundTrip(*codec, s.data);
      if (s.data.empty()) {
        EXPECT_FALSE(d.ok) << "an empty block is refused";
        continue;
      }
      ASSERT_TRUE(d.ok) << name << " " << s.name;
      EXPECT_TRUE(d.data == s.data) << name << " " << s.name;
    }
  }
}

// The cm header of the first block: kinds and the tracker's width.
struct Choice {
  u8 filter;
  u8 x64;
  u8 kind_before_m1;  // x2 (102) in the x86 kinds, w8 (116) in the word kinds
};

Choice ChoiceOf(const Bytes& stream) {
  u64 pos = 8;
  kavbin::get_varint(stream.data(), stream.size(), &pos);  // raw size
  kavbin::get_varint(stream.data(), stream.size(), &pos);  // coded size
  const u64 count = kavbin::get_varint(stream.data(), stream.size(), &pos);
  for (u64 i = 0; i < 2 * count; ++i) kavbin::get_varint(stream.data(), stream.size(), &pos);
  const u8* cm = stream.data() + pos;
  return {stream[5], static_cast<u8>(cm[3] & 1), cm[6 + cm[0] - 2]};
}

TEST(KavbinCodec, HintChoosesContexts) {
  const auto codec = MakeCodec("kavbin-b");
  const Bytes data = kavtest::SampleRandom(3000, 11);
  struct Case {
    const char* name;
    u8 filter;
    u8 kind;
    u8 x64;
    u8 kind_before_m1;  // 102 (x2): x86 contexts; 116 (w8): word contexts
    u8 recorded = 0;    // the stream's filter
  } cases[] = {
      {"x86 filter", 1, 0, 0, 102},
      {"x64 filter", 2, 0, 1, 102},
      {"x64 and unwind filter", 14, kCodeDotnet, 1, 102},
      {"arm64 filter", 4, kCodeX86, 1, 116},
      {"riscv filter", 11, 0, 1, 116},
      {"x86 code", 0, kCodeX86, 0, 102},
      {"x64 code", 0, kCodeX64, 1, 102},
      {".NET code", 0, kCodeDotnet, 1, 116, 3},
      {"other code", 0, kCodeOther, 1, 116},
      {"text: the driver decides", 0, kCodeUnknown, 1, 116},
  };
  for (const Case& c : cases) {
    BlockHint hint;
    hint.filter = c.filter;
    hint.kind = c.kind;
    Bytes stored;
    ASSERT_TRUE(codec->Encode(data.data(), data.size(), hint, stored)) << c.name;
    const Choice got = ChoiceOf(stored);
    EXPECT_EQ(got.filter, c.recorded) << c.name;
    EXPECT_EQ(got.x64, c.x64) << c.name;
    EXPECT_EQ(got.kind_before_m1, c.kind_before_m1) << c.name;
  }
}

TEST(KavbinCodec, Refusals) {
  const auto codec = MakeCodec("kavbin-f");
  Bytes out = {1, 2};
  EXPECT_FALSE(codec->Encode(nullptr, 0, BlockHint{}, out));
  EXPECT_EQ(out, (Bytes{1, 2}));

  const Bytes data = kavtest::SampleRandom(5000, 12);
  Bytes stored;
  ASSERT_TRUE(codec->Encode(data.data(), data.size(), BlockHint{}, stored));
  Bytes dst(data.size() + 1, 0x5A);
  EXPECT_FALSE(codec->Decode(stored.data(), stored.size(), dst.data(), dst.size(), nullptr));
  EXPECT_EQ(dst, Bytes(data.size() + 1, 0x5A)) << "dst untouched";
  EXPECT_FALSE(codec->Decode(stored.data(), 7, dst.data(), data.size(), nullptr));
  Bytes damaged = stored;
  damaged[8] ^= 1;  // the raw size
  EXPECT_FALSE(codec->Decode(damaged.data(), damaged.size(), dst.data(), data.size(), nullptr));

  std::atomic<bool> cancel{true};
  Progress progress;
  progress.cancel = &cancel;
  std::fill(dst.begin(), dst.end(), 0x5A);
  EXPECT_FALSE(codec->Decode(stored.data(), stored.size(), dst.data(), data.size(), &progress));
  EXPECT_EQ(dst, Bytes(data.size() + 1, 0x5A));
}

TEST(KavbinCodec, CancelledEncodeLeavesOutAlone) {
  const auto codec = MakeCodec("kavbin-f");
  const Bytes data = kavtest::SampleRandom(4 * kMiB + 5, 13);  // several blocks where threads allow
  std::atomic<bool> cancel{true};
  Progress progress;
  progress.cancel = &cancel;
  BlockHint hint;
  hint.progress = &progress;
  Bytes out = {3};
  EXPECT_FALSE(codec->Encode(data.data(), data.size(), hint, out));
  EXPECT_EQ(out, Bytes{3});
}

TEST(KavbinCodec, ProgressCountsEveryByte) {
  const auto codec = MakeCodec("kavbin-f");
  const Bytes data = kavtest::SampleRandom(65537, 14);
  std::atomic<u64> counter{0};
  Progress progress;
  progress.counter = &counter;
  progress.weight = 2.0;
  BlockHint hint;
  hint.progress = &progress;
  Bytes stored;
  ASSERT_TRUE(codec->Encode(data.data(), data.size(), hint, stored));
  EXPECT_EQ(progress.done, 65537u);
  EXPECT_EQ(counter.load(), 2 * 65537u);
  Progress decoding;
  decoding.counter = &counter;
  Bytes back(data.size());
  ASSERT_TRUE(codec->Decode(stored.data(), stored.size(), back.data(), back.size(), &decoding));
  EXPECT_EQ(decoding.done, 65537u);
  EXPECT_EQ(back, data);
}

// A crafted cm block whose model would exceed what the decoder may take is
// refused before anything is allocated for it.
TEST(KavbinCodec, OversizedModelRefused) {
  const u64 raw = kMiB;
  Bytes cm = {8, 24, 20, 7, 26, 48, 3, 4, 5, 6, 7, 8, 102, 103, 0, 0, 0, 0};
  Bytes stream = {'K', 'B', 'I', 'N', 2, 0, 2, 0};
  for (u64 v : {raw, raw, u64{1}, raw, static_cast<u64>(cm.size())}) kavbin::put_varint(stream, v);
  stream.insert(stream.end(), cm.begin(), cm.end());
  Bytes dst(raw);
  const u64 before = kavmem::in_use();
  kavmem::reset_peak();
  try {
    kavbin::kavbin_decompress_into(stream.data(), stream.size(), dst.data(), raw, nullptr, nullptr,
                                   1, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "kavbin: cm model too large");
  }
  EXPECT_EQ(kavmem::peak(), before);
  EXPECT_FALSE(DecoderFor(kCodecKavbin)->Decode(stream.data(), stream.size(), dst.data(), raw, nullptr));
}

// Blocks whose models fit one at a time but not all at once are decoded
// fewer at a time, within the decoder's memory.
TEST(KavbinCodec, DecodesWithinItsMemory) {
  const Bytes data = kavtest::SampleRandom(64 * 1024, 15);
  kavbin::KavBinConfig config;
  config.method = 2;
  config.blocks = 16;
  config.threads = 4;
  config.profile = 2;
  kavbin::KavBinMetrics metrics;
  const Bytes stream = kavbin::kavbin_compress(data, metrics, config);
  Bytes back(data.size());
  const u64 before = kavmem::in_use();
  kavmem::reset_peak();
  kavbin::kavbin_decompress_into(stream.data(), stream.size(), back.data(), back.size(), nullptr,
                                 nullptr, 16, nullptr);
  EXPECT_EQ(back, data);
  EXPECT_LE(kavmem::peak() - before, kavbin::kavbin_decode_memory(data.size()));
  EXPECT_GT(kavmem::peak() - before, 0u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
