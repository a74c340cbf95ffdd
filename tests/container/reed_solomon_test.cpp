/*
 * Encodes random data shards into parity, drops chosen shards by passing null pointers, decodes,
 * and compares the rebuilt bytes with the originals. Make produces a coded set and LoseAndDecode
 * works on copies of its pointer lists, so one set serves several loss patterns. The fixture runs
 * Init before each test, ahead of any coding call. Other tests compare thread counts, check
 * all-zero data and pin down which calls are refused.
 */
#include "core/container/reed_solomon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mkav::rs {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// `count` buffers of `bytes` each, starting on 64-byte boundaries.
struct Shards {
  // The 64 spare bytes cover the alignment step below, which moves the base by at most 63.
  Shards(u64 count, u64 bytes) : storage(count * bytes + 64) {
    u8* base = storage.data();
    // An address 16 past a boundary moves on by 48; the outer modulo turns 64 into 0 for one
    // already aligned.
    base += (64 - reinterpret_cast<std::uintptr_t>(base) % 64) % 64;
    for (u64 i = 0; i < count; ++i) ptrs.push_back(base + i * bytes);
  }
  std::vector<u8> storage;
  // These point into storage. Moving a Shards keeps the heap buffer and so the pointers; a copy
  // would still point into the source's buffer.
  std::vector<u8*> ptrs;
};

struct Coded {
  u64 bytes;
  u64 k;
  u64 p;
  Shards data;
  Shards parity;
};

Coded Make(u64 k, u64 p, u64 bytes, std::mt19937_64& rng) {
  Coded c{bytes, k, p, Shards(k, bytes), Shards(p, bytes)};
  for (u8* s : c.data.ptrs) {
    for (u64 i = 0; i < bytes; ++i) s[i] = static_cast<u8>(rng());
  }
  Shards work(EncodeWorkCount(k, p), bytes);
  // EXPECT, not ASSERT, because ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(Encode(bytes, k, p, work.ptrs.size(), reinterpret_cast<const void* const*>(c.data.ptrs.data()),
                   reinterpret_cast<void* const*>(work.ptrs.data())),
            kSuccess);
  // Encode leaves the parity in the first p work shards; the rest is scratch space, freed on
  // return.
  for (u64 j = 0; j < p; ++j) std::memcpy(c.parity.ptrs[j], work.ptrs[j], bytes);
  return c;
}

// Loses the given data and parity shards, decodes, and checks that every
// lost data shard came back exactly.
Result LoseAndDecode(const Coded& c, const std::vector<u64>& lost_data, const std::vector<u64>& lost_parity,
                     int threads = 1) {
  std::vector<const void*> data(c.data.ptrs.begin(), c.data.ptrs.end());
  std::vector<const void*> parity(c.parity.ptrs.begin(), c.parity.ptrs.end());
  // A null pointer is how Decode is told that a shard is missing.
  for (u64 d : lost_data) data[d] = nullptr;
  for (u64 j : lost_parity) parity[j] = nullptr;
  Shards work(DecodeWorkCount(c.k, c.p), c.bytes);
  const Result r = Decode(c.bytes, c.k, c.p, work.ptrs.size(), data.data(), parity.data(),
                          reinterpret_cast<void* const*>(work.ptrs.data()), threads);
  // A rebuilt data shard d is read from work[d]. Lost parity is not compared, and after a failure
  // work is not looked at.
  if (r == kSuccess) {
    for (u64 d : lost_data) {
      EXPECT_EQ(std::memcmp(work.ptrs[d], c.data.ptrs[d], c.bytes), 0) << "data shard " << d;
    }
  }
  return r;
}

// Returns distinct indices below `from` in random order. `count` must not exceed `from`, or resize
// would append extra zeros, repeating index 0.
std::vector<u64> Pick(u64 from, u64 count, std::mt19937_64& rng) {
  std::vector<u64> all(from);
  for (u64 i = 0; i < from; ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(count);
  return all;
}

class ReedSolomon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Init()); }
};

// Shapes around the coset sizes: one parity shard, parity = data, data not a
// multiple of the coset, several cosets, the recovery record's largest
// group at 5 % and at 100 %.
TEST_F(ReedSolomon, RecoversAnyPatternUpToTheParityCount) {
  struct Shape {
    u64 k, p, bytes;
  };
  const Shape shapes[] = {{1, 1, 64},      {2, 1, 128},    {3, 2, 64},     {5, 5, 192},
                          {10, 3, 64},     {100, 20, 128}, {300, 129, 64}, {1000, 7, 64},
                          {16384, 820, 64}, {16384, 16384, 64}};
  std::mt19937_64 rng(1);
  for (const Shape& s : shapes) {
    const Coded c = Make(s.k, s.p, s.bytes, rng);
    for (int trial = 0; trial < 3; ++trial) {
      // All parity used up, split between lost data and lost parity.
      const u64 lost_data = trial == 0 ? s.p : (trial == 1 ? 1 : (s.p + 1) / 2);
      // With p = 20 the three trials lose 20+0, 1+19 and 10+10 shards. Each shape has p <= k, so
      // there are enough data shards to lose.
      const u64 lost_parity = s.p - lost_data;
      EXPECT_EQ(LoseAndDecode(c, Pick(s.k, lost_data, rng), Pick(s.p, lost_parity, rng)), kSuccess)
          << s.k << "+" << s.p << " losing " << lost_data << "+" << lost_parity;
    }
    // One shard more than the parity count cannot be recovered.
    const u64 lost_data = std::min(s.k, s.p);
    // For 10+3 this loses 3 data and 1 parity shard, leaving 9 of 13 where 10 are needed.
    const u64 lost_parity = s.p + 1 - lost_data;
    if (lost_parity <= s.p) {
      EXPECT_EQ(LoseAndDecode(c, Pick(s.k, lost_data, rng), Pick(s.p, lost_parity, rng)), kNeedMoreData)
          << s.k << "+" << s.p;
    }
  }
}

// Both coding calls split the shards into column slices for their threads:
// the parity and the recomputed shards are the same bytes for any thread
// count, slices of unequal widths included.
TEST_F(ReedSolomon, ThreadCountDoesNotChangeTheBytes) {
  struct Shape {
    u64 k, p, bytes;
  };
  const Shape shapes[] = {{300, 50, 4096}, {40, 40, 576}, {1000, 7, 1344}};
  std::mt19937_64 rng(4);
  for (const Shape& s : shapes) {
    const Coded c = Make(s.k, s.p, s.bytes, rng);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(std::to_string(s.k) + "+" + std::to_string(s.p) + " x " + std::to_string(s.bytes) + ", " +
                   std::to_string(threads) + " threads");
      Shards work(EncodeWorkCount(s.k, s.p), s.bytes);
      ASSERT_EQ(Encode(s.bytes, s.k, s.p, work.ptrs.size(), reinterpret_cast<const void* const*>(c.data.ptrs.data()),
                       reinterpret_cast<void* const*>(work.ptrs.data()), threads),
                kSuccess);
      // Make passes no thread count, so its parity is the baseline for each threaded run.
      for (u64 j = 0; j < s.p; ++j) EXPECT_EQ(std::memcmp(work.ptrs[j], c.parity.ptrs[j], s.bytes), 0) << j;
      const u64 lost_data = (s.p + 1) / 2;
      EXPECT_EQ(LoseAndDecode(c, Pick(s.k, lost_data, rng), Pick(s.p, s.p - lost_data, rng), threads), kSuccess);
    }
  }
}

TEST_F(ReedSolomon, ParityOfZerosIsZeroAndNothingLostIsSuccess) {
  const u64 k = 40, p = 9, bytes = 64;
  Shards data(k, bytes), work(EncodeWorkCount(k, p), bytes);
  std::fill(data.storage.begin(), data.storage.end(), 0);
  // A nonzero fill proves that Encode wrote the zeros, since a new Shards already starts zeroed.
  std::fill(work.storage.begin(), work.storage.end(), 0xAA);
  ASSERT_EQ(Encode(bytes, k, p, work.ptrs.size(), reinterpret_cast<const void* const*>(data.ptrs.data()),
                   reinterpret_cast<void* const*>(work.ptrs.data())),
            kSuccess);
  for (u64 j = 0; j < p; ++j) {
    EXPECT_EQ(std::count(work.ptrs[j], work.ptrs[j] + bytes, 0), static_cast<long>(bytes));
  }
  std::mt19937_64 rng(2);
  EXPECT_EQ(LoseAndDecode(Make(k, p, bytes, rng), {}, {0, 1}), kSuccess);
}

TEST_F(ReedSolomon, RefusesInvalidCalls) {
  EXPECT_EQ(EncodeWorkCount(0, 1), 0u);
  EXPECT_EQ(EncodeWorkCount(4, 5), 0u);
  EXPECT_EQ(EncodeWorkCount(4, 0), 0u);
  // The shards alone add up to 65000, so the points compared with the limit are more than the
  // plain sum.
  EXPECT_EQ(DecodeWorkCount(60000, 5000), 0u);  // more than 65536 points
  EXPECT_GT(DecodeWorkCount(16384, 16384), 0u);
  // 64 work shards exceed what these small shapes need, so a refusal below comes from the argument
  // under test.
  Shards data(4, 64), work(64, 64);
  auto d = reinterpret_cast<const void* const*>(data.ptrs.data());
  auto w = reinterpret_cast<void* const*>(work.ptrs.data());
  EXPECT_EQ(Encode(0, 4, 2, 64, d, w), kInvalidSize);
  EXPECT_EQ(Encode(100, 4, 2, 64, d, w), kInvalidSize);
  EXPECT_EQ(Encode(64, 4, 5, 64, d, w), kInvalidCounts);
  EXPECT_EQ(Encode(64, 4, 2, EncodeWorkCount(4, 2) - 1, d, w), kInvalidCounts);
  EXPECT_EQ(Encode(64, 4, 2, 64, nullptr, w), kInvalidInput);
  // Serves as both lists, with everything lost; the short work count must still be reported ahead
  // of the missing shards.
  std::vector<const void*> lost(4, nullptr);
  EXPECT_EQ(Decode(64, 4, 2, DecodeWorkCount(4, 2) - 1, lost.data(), lost.data(), w), kInvalidCounts);
}

// Random shapes, shard sizes and loss patterns.
TEST_F(ReedSolomon, RandomisedRoundTrips) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 60; ++round) {
    const u64 k = 1 + rng() % 700;
    // Stays within 1..k, because more parity than data is refused.
    const u64 p = 1 + rng() % k;
    const u64 bytes = 64 * (1 + rng() % 4);
    const Coded c = Make(k, p, bytes, rng);
    // Ranges over 0..p+1, so some rounds lose one shard too many.
    const u64 lost = rng() % (p + 2);
    const u64 lost_data = std::min(k, rng() % (lost + 1));
    // The inner min keeps the unsigned subtraction from wrapping; the outer one matters when p+1
    // losses all fall on parity.
    const u64 lost_parity = std::min(p, lost - std::min(lost, lost_data));
    const Result r = LoseAndDecode(c, Pick(k, lost_data, rng), Pick(p, lost_parity, rng));
    // With p = 10, losing 4 data and 7 parity shards leaves 3 parity for 4 gaps, so decoding must
    // fail. With no data lost it succeeds even without any parity.
    const bool enough = lost_data == 0 || lost_data <= p - lost_parity;
    EXPECT_EQ(r, enough ? kSuccess : kNeedMoreData) << k << "+" << p << " losing " << lost_data << "+"
                                                    << lost_parity;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav::rs
