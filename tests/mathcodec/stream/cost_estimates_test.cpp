/*
 * Pins the fixed-point logarithm and the stream cost estimates to exact values and checks the hash
 * counter that counts distinct values. Costs are compared by their bit patterns, first with a
 * fixed list and then with the results of four more threads, since a difference in the last bit
 * could change a plan. The tests end with ResetState, so that the tables one test built in its
 * thread do not carry over into the next.
 */
#include "coders/mathcodec/stream/cost_estimates.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/frequency_scaling.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

TEST(McCost, LgqIsExact) {
  EXPECT_EQ(tv::lgq(0), 0u);
  EXPECT_EQ(tv::lgq(1), 0u);
  EXPECT_EQ(tv::lgq(2), 0x10000u);
  // The result has 16 fraction bits: log2 3 is 1.58496, times 65536 is 103872.1, and the floor is
  // 0x195C0.
  EXPECT_EQ(tv::lgq(3), 0x195C0u);
  EXPECT_EQ(tv::lgq(65536), 0x100000u);
  EXPECT_EQ(tv::lgq(41508437687738899), 3617865u);
  // The logarithm of 2^64 - 1 lies just below 64, so the result stays one under 64 x 65536 =
  // 0x400000.
  EXPECT_EQ(tv::lgq(~u64{0}), 0x3FFFFFu);
  // Elsewhere it is floor(2^16 x log2 x) or one below.
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20000; ++i) {
    // Setting bit 1 keeps x at 2 or more, while the random shift spreads the values over many
    // magnitudes.
    const u64 x = (rng() >> (rng() % 63)) | 2;
    const long double exact = std::floor(65536.0L * std::log2(static_cast<long double>(x)));
    const long double got = tv::lgq(x);
    EXPECT_TRUE(got == exact || got + 1 == exact) << x;
    EXPECT_EQ(tv::lgq(x), tv::lgq(x));
  }
  ResetState();
}

TEST(McCost, StreamCosts) {
  EXPECT_EQ(m2::scost(nullptr, 0, false), 1.0);
  EXPECT_EQ(m2::bucket_bits_i(nullptr, 0), 0.0);
  EXPECT_EQ(m2::stream_bits_i(nullptr, 0, true), 0.0);
  const i64 sevens[] = {7, 7, 7};
  EXPECT_EQ(m2::stream_bits_i(sevens, 3, false), 9.0);
  EXPECT_EQ(m2::stream_bits_i(sevens, 3, true), 17.0);
  EXPECT_EQ(m2::bucket_bits_i(sevens, 3), 9.0);
  // For both inputs scost is one above bucket_bits_i: 1 against 0 for no values, 10 against 9 for
  // three sevens. The flag that lifts stream_bits_i from 9 to 17 leaves it unchanged.
  EXPECT_EQ(m2::scost(sevens, 3, false), 10.0);
  EXPECT_EQ(m2::scost(sevens, 3, true), 10.0);
  const i64 pair[] = {-1, 0};
  EXPECT_EQ(m2::bucket_bits_i(pair, 2), m2::stream_bits_i(pair, 2, false));
  ResetState();
}

// A fixed set of streams whose costs are pinned bit for bit: the estimates
// must be the same from every compiler, machine and thread.
std::vector<mcvec<i64>> PinnedStreams() {
  // The standard fixes this generator's output for a given seed. The draws are reduced with %
  // because the results of the library's distributions may differ between implementations.
  std::mt19937_64 rng(1234);
  std::vector<mcvec<i64>> streams;
  for (int s = 0; s < 6; ++s) {
    mcvec<i64> v(500 + 300 * s);
    // Alphabets grow with s: stream 0 has 500 values from 0 to 2, and stream 5 has 2000 values
    // from 5003 possible ones, starting at -100.
    for (i64& x : v) x = static_cast<i64>(rng() % (3 + 40 * s * s * s)) - 20 * s;
    streams.push_back(v);
  }
  mcvec<i64> wide(2000);
  // The left operand of a shift is evaluated before the right one, so the two draws come in a
  // fixed order. Otherwise the pinned numbers could depend on the compiler.
  for (i64& x : wide) x = static_cast<i64>(rng()) >> (rng() % 40);
  streams.push_back(wide);
  mcvec<i64> skewed(70000);
  for (i64& x : skewed) x = rng() % 100 == 0 ? static_cast<i64>(rng() % 7) : 3;
  streams.push_back(skewed);
  return streams;
}

// Per stream: both cost estimates, the bucket plan's price and a checksum of
// its table.
std::vector<u64> CostBits() {
  std::vector<u64> bits;
  for (const mcvec<i64>& v : PinnedStreams()) {
    bits.push_back(std::bit_cast<u64>(m2::scost(v.data(), v.size(), false)));
    bits.push_back(std::bit_cast<u64>(m2::scost(v.data(), v.size(), true)));
    BucketHist hist;
    for (const i64 x : v) hist.add(x);
    SPlan plan;
    double cost = 0;
    tv::bucket_plan_cost(hist, plan, cost, v.size(), 0, 0);
    u64 sum = 0;
    // The checksum depends on the order of the entries: {1, 2} gives 33 and {2, 1} gives 63. It
    // wraps modulo 2^64.
    for (u64 i = 0; i < plan.freq.size(); ++i) sum = sum * 31 + plan.freq[i];
    bits.push_back(std::bit_cast<u64>(cost));
    bits.push_back(sum);
  }
  ResetState();
  return bits;
}

TEST(McCost, EstimatesArePinnedAndEqualInEveryThread) {
  const std::vector<u64> mine = CostBits();
  const std::vector<u64> pinned = {
      0x408A5D4DF127B154u, 0x408A6D4DF127B154u,
      0x408AB4AF125F1944u, 0x00000000549FD000u,
      0x40B2618436280894u, 0x40B2E325FAEA426Bu,
      0x40B2DD6E9E3EB9C8u, 0x2FA5773B51CEF940u,
      0x40C496513F623B7Bu, 0x40C496513F623B7Bu,
      0x40C4A3457C9EE8DEu, 0xBC9D0092052AD5C4u,
      0x40CE4197B069E195u, 0x40CE4197B069E195u,
      0x40CE4E85147A4DD0u, 0x4E4946AE4816CA08u,
      0x40D51F101C09EF34u, 0x40D51F101C09EF34u,
      0x40D5275DAFD9D91Fu, 0xC2D577533E937668u,
      0x40DAB6B26F718A19u, 0x40DAB6B26F718A19u,
      0x40DABB7BCAA9A5A5u, 0xA2AB6DCE8DC40624u,
      0x40F769F343B52FF6u, 0x40F769F343B52FF6u,
      0x40F7666DD6D4FE30u, 0xC9CA99A58822180Cu,
      0x40B823AA2CFACC3Au, 0x40B829AA2CFACC3Au,
      0x40B848FD2F2C6B09u, 0x36B9344331E0F780u,
  };
  EXPECT_EQ(mine, pinned);
  // The results are sized before the threads start, so each thread keeps a valid reference to its
  // own slot. They are read after the joins.
  std::vector<std::vector<u64>> theirs(4);
  std::vector<std::thread> threads;
  for (auto& t : theirs) threads.emplace_back([&t] { t = CostBits(); });
  for (auto& t : threads) t.join();
  for (const auto& t : theirs) EXPECT_EQ(t, mine);
}

TEST(McCost, CounterAndDistinctValues) {
  ResetState();
  m2::Counter& c = m2::counter();
  c.reset(0);
  EXPECT_EQ(c.size, 16u);
  // The table has a power of two slots, at least 16 and at least twice the expected count: 8 fits
  // in 16, while 9 needs 18 and so gets 32. A smaller request later does not shrink it.
  c.reset(8);
  EXPECT_EQ(c.size, 16u);
  c.reset(9);
  EXPECT_EQ(c.size, 32u);
  c.reset(1);
  EXPECT_EQ(c.size, 32u);
  EXPECT_EQ(c.mask, 31u);
  for (i64 v : {5, -5, 5, 1 << 30, 5}) c.insert(v);
  // `used` lists the slots in the order in which their keys first appeared, so entry 0 belongs to
  // 5, which was inserted three times.
  ASSERT_EQ(c.used.size(), 3u);
  EXPECT_EQ(c.keys[c.used[0]], 5);
  EXPECT_EQ(c.counts[c.used[0]], 3u);
  // At the largest generation the next reset clears every stamp.
  c.gen = 0xFFFFFFFF;
  std::fill(c.stamps.begin(), c.stamps.end(), 0xFFFFFFFF);
  c.reset(1);
  // The generation restarts at 1 because cleared stamps hold 0; at generation 0 the empty slots
  // would look occupied.
  EXPECT_EQ(c.gen, 1u);
  for (u32 s : c.stamps) EXPECT_EQ(s, 0u);
  EXPECT_EQ(m2::distinct_count({}), 0u);
  EXPECT_EQ(m2::distinct_count({3, 3, -3, 7, 3}), 3u);
  mcvec<i64> many(100000);
  // 7919 and 30011 share no factor, so the first 30011 products leave different remainders and
  // later ones repeat them. The keys differ only above bit 20, which tests the hash on keys with
  // equal low bits.
  for (u64 i = 0; i < many.size(); ++i) many[i] = static_cast<i64>(i * 7919 % 30011) << 20;
  EXPECT_EQ(m2::distinct_count(many), 30011u);
  // The counts match a plain count.
  std::mt19937_64 rng(4);
  mcvec<i64> wide(50000);
  for (i64& x : wide) x = static_cast<i64>(rng() % 3000) * static_cast<i64>(rng() % 3 + 1) << 33;
  std::map<i64, u32> plain;
  for (i64 x : wide) ++plain[x];
  m2::Counter& k = m2::counter();
  k.reset(wide.size());
  for (i64 x : wide) k.insert(x);
  // Equal sizes are required first, since looking up an unknown key in the map would quietly add
  // it with count 0.
  ASSERT_EQ(k.used.size(), plain.size());
  for (u64 s : k.used) EXPECT_EQ(k.counts[s], plain[k.keys[s]]);
  ResetState();
  EXPECT_EQ(m2::counter().size, 0u);
  ResetState();
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
