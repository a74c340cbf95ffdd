#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "coders/mathcodec/codec_mathcodec.h"
#include "coders/mathcodec/mathcodec.h"
#include "core/codec/codec.h"
#include "core/common/cores.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/support/cancel_run.h"
#include "tests/support/delimited_sample.h"
#include "tests/support/scoped_env.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mkav::BlockHint;
using mkav::Codec;
using mkav::MakeCodec;
using kavtest::ScopedEnv;

constexpr u64 kMiB = u64{1} << 20;

TEST(McAdapter, ExactlyTheFourNames) {
  for (const char* name : {"mathcodec", "mathcodec-b", "mathcodec-i", "mathcodec-x"}) {
    std::unique_ptr<Codec> codec = MakeCodec(name);
    ASSERT_NE(codec, nullptr) << name;
    EXPECT_EQ(codec->Id(), 11);
    EXPECT_EQ(codec->Name(), name);
  }
  for (const char* name : {"mathcodec-", "mathcodec-B", "mathcodecx", "mathcodec-bb", "mathcodec-y",
                           "Mathcodec", "mathcodec "}) {
    EXPECT_EQ(MakeCodec(name), nullptr) << name;
    EXPECT_EQ(mkav::MakeMathcodecCodec(name), nullptr) << name;
  }
}

TEST(McAdapter, Figures) {
  const ScopedEnv no_streams("MKAV_MATH_NO_STREAMS", nullptr);
  const std::unique_ptr<Codec> max = MakeCodec("kavcm-max");
  ASSERT_NE(max, nullptr);
  const int per_core = mkav::ThreadsPerCore();
  const struct {
    const char* name;
    bool cm_term;
    int threads;
  } cases[] = {
      {"mathcodec", false, 1},
      {"mathcodec-b", false, 1},
      {"mathcodec-i", false, 1},
      {"mathcodec-x", true, per_core},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Codec> codec = MakeCodec(c.name);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->MaxBlock(), 64 * kMiB) << c.name;
    EXPECT_EQ(codec->Speed(true), 40.0);
    EXPECT_EQ(codec->Speed(false), 40.0);
    EXPECT_EQ(codec->Threads(), 1);
    for (u64 n : {u64{0}, u64{1}, kMiB, 64 * kMiB}) {
      const u64 own = 24 * n + 67108864;
      EXPECT_EQ(codec->EncodeMemory(n), own + (c.cm_term ? max->EncodeMemory(n) : 0))
          << c.name << " " << n;
      EXPECT_EQ(codec->ThreadsFor(n), c.threads) << c.name;
    }
  }
  EXPECT_EQ(MakeCodec("mathcodec")->EncodeMemory(0), 67108864u);
}

TEST(McAdapter, NoStreamsClearsTheRoutesButKeepsTheName) {
  const ScopedEnv no_streams("MKAV_MATH_NO_STREAMS", "1");
  std::unique_ptr<Codec> codec = MakeCodec("mathcodec-x");
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->Name(), "mathcodec-x");
  EXPECT_EQ(codec->ThreadsFor(kMiB), 1);
  EXPECT_EQ(codec->EncodeMemory(kMiB), 24 * kMiB + 67108864);
}

TEST(McAdapter, DecodesPayloadsThroughTheSharedDecoder) {
  const Codec* codec = mkav::DecoderFor(11);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->Name(), "mathcodec");
  std::vector<u8> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + (i >> 3));
  const std::vector<u8> payload = EncodeRegions({RawRegion(data.size())}, data);
  EXPECT_EQ(codec->DecodeMemory(payload.data(), payload.size(), kMiB), 12 * kMiB + 32 * kMiB);

  std::vector<u8> out(data.size());
  EXPECT_TRUE(codec->Decode(payload.data(), payload.size(), out.data(), out.size(), nullptr));
  EXPECT_EQ(out, data);
  EXPECT_FALSE(codec->Decode(payload.data(), payload.size(), out.data(), out.size() - 1, nullptr));

  // A cancelled job decodes nothing.
  std::atomic<bool> cancel{true};
  mkav::Progress progress;
  progress.cancel = &cancel;
  std::fill(out.begin(), out.end(), 0);
  EXPECT_FALSE(codec->Decode(payload.data(), payload.size(), out.data(), out.size(), &progress));
  EXPECT_EQ(out, std::vector<u8>(data.size(), 0));
  cancel = false;
  EXPECT_TRUE(codec->Decode(payload.data(), payload.size(), out.data(), out.size(), &progress));
  EXPECT_EQ(out, data);
}

TEST(McAdapter, DecodeMemoryCountsTheContextMixingBlock) {
  const std::vector<u8> raw(5000, 'a');
  const std::vector<u8> payload = Payload({CodeExternal(1, 7, raw)}, {});
  const std::unique_ptr<Codec> codec = MakeCodec("mathcodec");
  const auto ext = mkav::mathcodec::ReadExternal(payload.data(), payload.size(), kMiB);
  ASSERT_TRUE(ext.first);
  EXPECT_GT(ext.second, raw.size());
  EXPECT_EQ(codec->DecodeMemory(payload.data(), payload.size(), kMiB),
            mkav::mathcodec::DecodeMemory(kMiB) + ext.second);
}

// Progress that counts into `counter` and stops once `cancel` is set.
mkav::Progress Watched(std::atomic<bool>& cancel, std::atomic<u64>& counter) {
  mkav::Progress progress;
  progress.cancel = &cancel;
  progress.counter = &counter;
  return progress;
}

// A cancel flag set while the math codec codes or decodes a block through a
// context-mixing block stops the call, where before it went on to the end
// (coding) or through the context-mixing block (decoding). That coder's
// progress counts into the block's: the flag comes once it has counted a
// step, and after the flag it counts at most one step more. Set before a
// coding call, the flag stops it before any coder counts a byte.
TEST(McAdapter, CancelStopsCodingAndDecoding) {
  // The context-mixing coder counts its progress in steps of 64 KiB.
  constexpr u64 kStep = 65536;
  std::string table;
  for (u32 seed = 1; table.size() < 2 * kMiB; ++seed) {
    kavtest::DelimitedShape shape;
    shape.rows = 4000;
    shape.seed = seed;
    table += kavtest::DelimitedTable(shape);
  }
  const std::vector<u8> data(table.begin(), table.end());
  const std::unique_ptr<Codec> codec = MakeCodec("mathcodec-x");
  std::vector<u8> payload;
  std::vector<u8> out(data.size());
  for (bool decode : {false, true}) {
    SCOPED_TRACE(decode ? "decode" : "encode");
    std::atomic<bool> cancel{false};
    std::atomic<u64> counter{0};
    mkav::Progress progress = Watched(cancel, counter);
    BlockHint hint;
    hint.progress = &progress;
    std::vector<u8> coded;
    const auto call = [&] {
      return decode ? codec->Decode(payload.data(), payload.size(), out.data(), out.size(), &progress)
                    : codec->Encode(data.data(), data.size(), hint, coded);
    };
    // The whole call, uncancelled: its coder counts steps, within the block.
    ASSERT_TRUE(call());
    EXPECT_GE(counter.load(), 4 * kStep);
    EXPECT_LE(counter.load(), data.size());
    if (decode) {
      EXPECT_EQ(out, data);
    } else {
      payload = coded;
      ASSERT_TRUE(mkav::mathcodec::ReadExternal(payload.data(), payload.size(), data.size()).first)
          << "the payload holds a context-mixing block";
    }
    counter = 0;
    progress = Watched(cancel, counter);
    coded.clear();
    bool ok = true;
    const kavtest::CancelRun run = kavtest::CancelWhen(
        cancel, [&counter] { return counter.load() >= kStep; }, [&] { ok = call(); }, &counter);
    ASSERT_TRUE(run.set_during_call) << "the call ended before the flag was set";
    EXPECT_FALSE(ok);
    EXPECT_LE(counter.load() - run.counter_at_flag, kStep) << "counted after the flag";
    EXPECT_TRUE(coded.empty());
  }
  // Set before the call, the flag stops the coding in its discovery.
  std::atomic<bool> cancel{true};
  std::atomic<u64> counter{0};
  mkav::Progress progress = Watched(cancel, counter);
  BlockHint hint;
  hint.progress = &progress;
  std::vector<u8> coded;
  EXPECT_FALSE(codec->Encode(data.data(), data.size(), hint, coded));
  EXPECT_TRUE(coded.empty());
  EXPECT_EQ(counter.load(), 0u);
}

// The encoder is not built yet: blocks are refused, and the debug report
// says so in the exact form of its two lines.
TEST(McAdapter, DebugLines) {
  const ScopedEnv debug("MKAV_MATH_DEBUG", "1");
  std::unique_ptr<Codec> codec = MakeCodec("mathcodec-b");
  ASSERT_NE(codec, nullptr);
  std::vector<u8> out = {9, 9};
  const std::vector<u8> data(100, 'x');
  BlockHint hint;
  hint.cuts = {0, 40};

  testing::internal::CaptureStderr();
  EXPECT_FALSE(codec->Encode(data.data(), 0, hint, out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(codec->Encode(data.data(), data.size(), hint, out));
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, (std::vector<u8>{9, 9}));
  const std::string start = "mathcodec start: mathcodec-b 100, 2 cuts\n";
  ASSERT_EQ(text.substr(0, start.size()), start);
  const std::string block = text.substr(start.size());
  // A refused block of plain bytes still reports its one raw stream.
  const std::string head =
      "mathcodec block: mathcodec-b 100 -> 0, refused, streams 1, bsc 0 (0 B), kavcm 0 (0 B), ";
  ASSERT_EQ(block.substr(0, head.size()), head) << block;
  // The elapsed milliseconds, then the cut count.
  const std::string rest = block.substr(head.size());
  const size_t ms = rest.find(" ms, 2 cuts\n");
  ASSERT_NE(ms, std::string::npos) << rest;
  EXPECT_EQ(ms + std::string(" ms, 2 cuts\n").size(), rest.size());
  EXPECT_EQ(rest.find_first_not_of("0123456789"), ms) << rest;
}

TEST(McAdapter, QuietWithoutDebug) {
  const ScopedEnv debug("MKAV_MATH_DEBUG", nullptr);
  std::unique_ptr<Codec> codec = MakeCodec("mathcodec");
  std::vector<u8> out;
  const std::vector<u8> data(64, 'y');
  testing::internal::CaptureStderr();
  EXPECT_FALSE(codec->Encode(data.data(), data.size(), BlockHint{}, out));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
