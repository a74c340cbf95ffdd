// A memory limit the user gives holds both ways: after fitting, every block a
// stream is cut into is charged within the limit for coding and for
// decoding; a coder whose own memory passes the limit takes a lower level,
// then the codec a lower tier gives the stream, and a stream nothing fits is
// stored.
#include "core/compress/memory_fit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/compress/block_jobs.h"
#include "core/compress/write_stage.h"
#include "core/container/tiers.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

constexpr u64 kMiB = u64{1} << 20;

struct Case {
  const char* tier;   // empty: `codec` is the one the user named
  const char* codec;  // the stream's codec before fitting
  u8 file_class;
  u64 size;
  u64 limit;
  const char* fitted;  // its codec after
  u64 least = 4 * kMiB;  // its blocks' least size, where the stream is larger
};

TEST(FitToMemoryLimit, EveryBlockCodesAndDecodesWithinTheLimit) {
  const Case cases[] = {
      // A tiny file: the default level's tables alone pass 256 MiB.
      {"balanced", "kavcm-bal", kClassCode, 6892, 256 * kMiB, "kavcm-bal5"},
      {"max", "kavcm-max", kClassText, 100 * kMiB, 256 * kMiB, "kavcm-max5"},
      {"supermax", "kavcm-super", kClassText, 100 * kMiB, 1100 * kMiB, "kavcm-super"},
      {"supermax", "kavcm-super", kClassText, 100 * kMiB, 256 * kMiB, "kavcm-super5"},
      // No level leaves room for a block: the codec of the nearest lower tier
      // that fits, whole.
      {"balanced", "kavcm-bal", kClassCode, 1 * kMiB, 32 * kMiB, "bsc-e1"},
      {"max", "kavcm-max", kClassText, 1 * kMiB, 32 * kMiB, "bsc-e2"},
      {"supermax", "kavcm-super", kClassExecutable, 1 * kMiB, 32 * kMiB, "lzma-1"},
      {"max", "kavcm-bal", kClassCompressed, 1 * kMiB, 32 * kMiB, "bsc-e2"},
      // The lowest level fits blocks of 128 KiB only, which code text worse
      // than a lower tier's codec in blocks of 4 MiB; in blocks of 1 MiB and
      // more it codes better, and is kept.
      // Its blocks are charged the run's working memory besides its tables.
      {"max", "kavcm-max", kClassText, 100 * kMiB, 52 * kMiB, "bsc-e2"},
      {"max", "kavcm-max", kClassText, 100 * kMiB, 56 * kMiB, "kavcm-max0", 1 * kMiB},
      // A codec the user named has no lower tier: stored.
      {"", "kavcm-bal", kClassCode, 1 * kMiB, 32 * kMiB, "store"},
      // Codecs without levels keep theirs, in smaller blocks.
      {"fast", "bsc-e1", kClassText, 100 * kMiB, 64 * kMiB, "bsc-e1"},
      {"fast", "lzma-1", kClassExecutable, 100 * kMiB, 64 * kMiB, "lzma-1"},
      {"fast", "bsc-e1", kClassMedia, 100 * kMiB, 256 * kMiB, "bsc-e1"},
      // Stored blocks stay within an eighth of the limit.
      {"balanced", "store", kClassCompressed, 100 * kMiB, 16 * kMiB, "store", 2 * kMiB},
      {"max", "store", kClassCompressed, 100 * kMiB, 256 * kMiB, "store", 32 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tier) + " " + c.codec + " " + std::to_string(c.size) + " within " +
                 std::to_string(c.limit));
    Settings settings;
    settings.tier = FindTier(c.tier);
    if (settings.tier == nullptr) settings.codec = c.codec;
    settings.threads = 4;
    settings.memory = c.limit;
    std::vector<StreamReport> streams(1);
    streams[0].file_class = c.file_class;
    streams[0].size = c.size;
    std::vector<StreamChoice> choices(1);
    choices[0].candidates.push_back(MakeCodec(c.codec));
    std::vector<StreamCoding> coding(1);
    coding[0].codec = choices[0].candidates[0].get();
    const std::unique_ptr<Codec> alternative = AlternativeCodec(settings);
    FitToMemoryLimit(settings, 4, c.limit, alternative.get(), &streams, &coding, &choices);
    EXPECT_EQ(coding[0].codec->Name(), c.fitted);
    const u64 block =
        std::min(StreamBlockSize(settings, 4, c.limit, streams[0], coding[0], c.size), c.size);
    for (u64 n : {block, c.size % block}) {
      if (n == 0) continue;
      EXPECT_LE(BlockCharge(4, c.limit, alternative.get(), streams[0], coding[0], n), c.limit) << n;
    }
    // Blocks of at least 4 MiB where the limit leaves room for them.
    EXPECT_GE(block, std::min<u64>(c.size, c.least)) << block;
    // Codecs whose estimates hold no room for the run's own needs are
    // charged them with every block; stored blocks are cut to an eighth.
    const bool exact = EstimateIsExact(coding[0].codec->Id());
    EXPECT_EQ(coding[0].working_memory, exact ? BlockWorkingMemory(c.limit) : 0);
    if (coding[0].codec->Id() == kCodecStore) EXPECT_LE(block, c.limit / 8);
  }
}

// The limit named for what a run holds beside its blocks is the smallest
// that holds the smallest block beside it: it does, and one MiB less does not.
TEST(LimitHolding, TheSmallestLimitThatHoldsTheSmallestBlockBeside) {
  for (u64 held : {u64{0}, 5 * kMiB, 60 * kMiB + 12345, 1000 * kMiB}) {
    for (u64 from : {kMiB, 16 * kMiB}) {
      SCOPED_TRACE(testing::Message() << held << " held, from " << from);
      const u64 limit = LimitHolding(held, from);
      EXPECT_GE(limit, from);
      EXPECT_LE(held + SmallestBlockCharge(limit), limit);
      if (limit > from) EXPECT_GT(held + SmallestBlockCharge(limit - kMiB), limit - kMiB);
    }
  }
  // The smallest block carries the run's room beside it, which grows with
  // the limit up to its 8 MiB.
  EXPECT_LT(SmallestBlockCharge(4 * kMiB), SmallestBlockCharge(64 * kMiB));
  EXPECT_EQ(SmallestBlockCharge(64 * kMiB), SmallestBlockCharge(1024 * kMiB));
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
