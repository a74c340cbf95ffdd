/*
 * Checks how symbol counts become frequency tables that sum to a power of two, how those tables
 * are coarsened, and what a table and the symbols coded with it cost. normalize builds the exact
 * table, quant_freq rounds it to fewer significant bits, and bucket_plan_cost puts these steps
 * together with the header and raw bits into one price for a histogram.
 */
#include "coders/mathcodec/stream/frequency_scaling.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "coders/mathcodec/numerics/thread_state.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

u64 Sum(const mcvec<u32>& t) { return std::accumulate(t.begin(), t.end(), u64{0}); }

TEST(McQuant, NormalizeSumsExactlyAndKeepsEverySymbol) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    const int scale = 12 + static_cast<int>(rng() % 5);
    // A symbol that occurs needs a slot of its own, so there may be at most 2^scale of them: 4096
    // at scale 12, even though the general limit is 5000.
    const u64 n = 1 + rng() % std::min<u64>(5000, u64{1} << scale);
    std::vector<u64> counts(n);
    for (u64& c : counts) c = rng() % 3 == 0 ? 0 : 1 + (rng() % 100000 >> (rng() % 17));
    // Guarantees a total above zero, since normalize throws when there is nothing to scale.
    counts[0] = 1;
    mcvec<u32> out;
    normalize(counts.data(), n, scale, out);
    ASSERT_EQ(Sum(out), u64{1} << scale);
    for (u64 i = 0; i < n; ++i) EXPECT_EQ(out[i] == 0, counts[i] == 0);
  }
}

TEST(McQuant, NormalizeEdges) {
  mcvec<u32> out;
  const u64 one[] = {0, 7, 0};
  normalize(one, 3, 12, out);
  EXPECT_EQ(out, (mcvec<u32>{0, 4096, 0}));
  const u64 three[] = {1, 1, 1};
  normalize(three, 3, 12, out);
  // 4096 / 3 is 1365 with one slot left over, and among equal counts the first symbol gets it.
  EXPECT_EQ(out, (mcvec<u32>{1366, 1365, 1365}));
  const u64 even[] = {3, 1};
  normalize(even, 2, 12, out);
  EXPECT_EQ(out, (mcvec<u32>{3072, 1024}));
  // 4097 symbols cannot each have one of 4096 slots. The inner catch checks the message and throws
  // again, so that the outer check still sees the exception.
  std::vector<u64> many(4097, 1);
  EXPECT_THROW(
      {
        try {
          normalize(many.data(), many.size(), 12, out);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "alphabet too large for the table");
          throw;
        }
      },
      std::runtime_error);
  normalize(many.data(), 4096, 12, out);
  EXPECT_EQ(out, mcvec<u32>(4096, 1));
  const u64 none[] = {0, 0};
  EXPECT_THROW(normalize(none, 2, 12, out), std::runtime_error);
  ResetState();
}

TEST(McQuant, QuantFreq) {
  mcvec<u32> out;
  // Both entries of 1000 round to 1024, and the largest entry takes the rest: 4096 - 2048 = 2048.
  EXPECT_TRUE(tv::quant_freq({1000, 1000, 2096}, 2, 12, out));
  EXPECT_EQ(out, (mcvec<u32>{1024, 1024, 2048}));
  EXPECT_TRUE(tv::quant_freq({2048, 2048}, 2, 12, out));
  EXPECT_EQ(out, (mcvec<u32>{2048, 2048}));
  EXPECT_TRUE(tv::quant_freq({4096}, 2, 12, out));
  EXPECT_EQ(out, (mcvec<u32>{4096}));
  // Each 800 rounds up to 1024, leaving nothing for the largest.
  EXPECT_FALSE(tv::quant_freq({800, 800, 800, 800, 896}, 0, 12, out));
  const mcvec<u32> t = {7, 300, 3000, 789};
  // No entry below 4096 has more than 12 significant bits, so a precision of 15 changes nothing.
  EXPECT_TRUE(tv::quant_freq(t, 15, 12, out));
  EXPECT_EQ(out, t);
}

TEST(McQuant, TableCostAndEntropy) {
  EXPECT_EQ(tv::table_cost({4096}, 0), 13.0);
  EXPECT_EQ(tv::table_cost({1023, 1}, 1), 17.0);
  EXPECT_EQ(tv::table_cost({1023, 1}, 7), 17.0);
  const u64 counts[] = {3, 0, 1};
  // Each symbol owns half of the table and costs one bit, so the 3 + 1 occurrences cost 4 bits.
  EXPECT_EQ(tv::ent_bits_t(counts, {2048, 0, 2048}, 12), 4.0);
  EXPECT_EQ(tv::ent_bits_t(counts, {4096, 0, 0}, 12), 12.0);  // log2 0 taken as 0
  ResetState();
}

TEST(McQuant, BucketPlanCost) {
  BucketHist hist;
  for (i64 v : {0, 0, 0, 1, -5, 100, 100, 70000}) hist.add(v);
  SPlan plan;
  // Set beforehand to show that the call overwrites it with -1.
  plan.recent = 4;
  double cost = 0;
  tv::bucket_plan_cost(hist, plan, cost, 8, -5, 70000);
  EXPECT_EQ(plan.mode, 3);
  EXPECT_EQ(plan.recent, -1);
  EXPECT_EQ(plan.count, 8u);
  EXPECT_EQ(plan.lo, 0);
  // 70000 has the zigzag value 140000, which is 18 bits long. The bucket is 16 plus that length,
  // and the table therefore covers buckets 0 to 34.
  EXPECT_EQ(plan.hi, 16 + 18);
  EXPECT_EQ(plan.min, -5);
  EXPECT_EQ(plan.max, 70000);
  EXPECT_EQ(Sum(plan.freq), 4096u);
  EXPECT_EQ(plan.freq.size(), 35u);
  // The zigzag values of 0, 1 and -5 are below 16 and need no raw bits. Each 100 becomes 200 and
  // needs 7 below its top bit, and 70000 needs 17.
  EXPECT_EQ(hist.raw_bits, 7u + 7 + 17);
  const double header = tv::hdr_bits(plan, 0, true);
  EXPECT_EQ(header, 3.0 + 6 + 3 + 14);
  EXPECT_EQ(cost, tv::table_cost(plan.freq, 0) + header + static_cast<double>(hist.raw_bits) +
                      tv::ent_bits_t(hist.counts.data(), plan.freq, 12));
  ResetState();
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
