/*
 * Checks the lowest layer of the coder: writing and reading frequency tables, sorting values into
 * buckets, building the decoder's lookup tables, and rANS coding. Tables go through Table and come
 * back through hg_table, and the reader must stop at exactly the bit that table_cost predicted.
 * The rANS tests pin the encoder's bytes, check its division by multiplication, and finally decode
 * the same region through a container built for the purpose.
 */
#include "coders/mathcodec/stream/frequency_tables.h"

#include <gtest/gtest.h>

#include <random>

#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/frequency_scaling.h"
#include "tests/mathcodec/stream_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

std::vector<u8> Table(const mcvec<u32>& freq, int base, u64* bits) {
  std::vector<u8> out;
  BW bw(out);
  tv::hp_table(bw, freq, base);
  *bits = bw.bits();
  // The bit count has been taken before this call fills up the last byte, so 13 bits are reported
  // although two bytes come out.
  bw.finish();
  return out;
}

TEST(McTable, TablesArePinned) {
  const struct {
    mcvec<u32> freq;
    int base;
    int scale;
    u64 bits;
    std::vector<u8> bytes;
  } cases[] = {
      {{4096}, 0, 12, 13, {0x00, 0x00}},
      {{1023, 1}, 1, 10, 17, {0x00, 0x10, 0x00}},
      {{12, 8, 1004}, 1, 10, 24, {0x82, 0xA0, 0x7C}},
  };
  for (const auto& c : cases) {
    u64 bits = 0;
    EXPECT_EQ(Table(c.freq, c.base, &bits), c.bytes);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(tv::table_cost(c.freq, c.base), static_cast<double>(c.bits));
    std::vector<u8> padded = c.bytes;
    // Zero bytes behind the table give the reader room to fetch whole words; the position check
    // below shows that they are not consumed as table bits.
    padded.resize(padded.size() + 8);
    BR br{padded.data(), 0, padded.size()};
    mcvec<u32> back;
    tv::hg_table(br, c.freq.size(), back, c.scale, c.base);
    EXPECT_EQ(back, c.freq);
    EXPECT_EQ(br.pos, c.bits);
  }
}

// Random normalised and coarsened tables: the writer's length equals the
// priced length, and the reader gives the table back.
TEST(McTable, RandomTablesRoundTripAtTheirPrice) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    const int base = round % 2;
    const int scale = base == 0 ? 12 : 10 + static_cast<int>(rng() % 7);
    // Base 0 tables have up to 81 entries, one for each bucket from 0 to 80. Base 1 tables have at
    // least two entries and stay below 2^scale.
    const u64 n = base == 0 ? 1 + rng() % 81 : 2 + rng() % std::min<u64>(300, (u64{1} << scale) - 1);
    std::vector<u64> counts(n);
    // Zero counts are drawn for base 0 alone; with base 1 each entry is at least 1.
    for (u64& c : counts) c = (rng() % 4 == 0 && base == 0) ? 0 : 1 + (rng() % 1000) * (rng() % 50);
    // Keeps at least one count above zero, without which normalize would throw.
    if (base == 0) counts[rng() % n] = 5;
    mcvec<u32> normal, q;
    normalize(counts.data(), n, scale, normal);
    const int precision = std::vector<int>{2, 3, 4, 6, 15}[rng() % 5];
    // Coarsening can use up all the slots before the largest entry gets its share; such a round
    // has no table to test.
    if (!tv::quant_freq(normal, precision, scale, q)) continue;
    u64 bits = 0;
    std::vector<u8> bytes = Table(q, base, &bits);
    EXPECT_EQ(tv::table_cost(q, base), static_cast<double>(bits));
    bytes.resize(bytes.size() + 8);
    BR br{bytes.data(), 0, bytes.size()};
    mcvec<u32> back;
    tv::hg_table(br, n, back, scale, base);
    EXPECT_EQ(back, q);
    EXPECT_EQ(br.pos, bits);
  }
}

TEST(McTable, BadTables) {
  const auto read = [](std::vector<u8> bytes, u64 n, int scale) {
    bytes.resize(bytes.size() + 8);
    BR br{bytes.data(), 0, bytes.size()};
    mcvec<u32> freq;
    tv::hg_table(br, n, freq, scale, 1);
  };
  // Implied symbol 1 of a one-symbol table.
  EXPECT_THROW(read({0x01, 0x00, 0x00}, 1, 12), std::runtime_error);
  // Two symbols, the written one of length 13 at scale 12 (fixed width 4).
  std::vector<u8> big;
  BW bw(big);
  bw.put(0, 6);
  bw.put(0, 4);
  bw.put(4, 3);
  bw.put(4, 4);
  bw.put(12, 4);
  bw.finish();
  EXPECT_THROW(read(big, 2, 12), std::runtime_error);
}

TEST(McTable, BucketsAndHistogram) {
  EXPECT_EQ(bucket_of(-1), 1);
  // The zigzag value 16 has five bits, so the bucket is 16 + 5 = 21. -9 becomes 17 and lands there
  // too, while 7 becomes 14, and values below 16 are their own bucket.
  EXPECT_EQ(bucket_of(8), 21);
  EXPECT_EQ(bucket_of(-9), 21);
  EXPECT_EQ(bucket_of(7), 14);
  EXPECT_EQ(bucket_of(std::numeric_limits<i64>::min()), 80);
  BucketHist h;
  for (i64 v : {-1, 8, -9, 0}) h.add(v);
  EXPECT_EQ(h.counts[1], 1u);
  EXPECT_EQ(h.counts[21], 2u);
  // 8 and -9 keep four bits each below the top bit; -1 and 0 keep none.
  EXPECT_EQ(h.raw_bits, 8u);
}

// A bucket plan takes the chooser's cached histogram while it is valid, a
// dictionary plan its dictionary's counts, any other plan the values.
TEST(McTable, HistogramSources) {
  const i64 values[] = {3, 3, 40, -1};
  BucketHist direct;
  for (i64 v : values) direct.add(v);
  SPlan buckets;
  buckets.mode = 3;
  BucketHist h;
  tv::bucket_hist(values, 4, buckets, h);
  EXPECT_EQ(h.counts, direct.counts);
  EXPECT_EQ(h.raw_bits, direct.raw_bits);
  tv::g_bp_bc = {};
  // These numbers do not match the values on purpose, so finding them in the result shows that the
  // cache was used.
  tv::g_bp_bc[7] = 9;
  tv::g_bp_raw = 5;
  tv::g_bp_have = true;
  tv::bucket_hist(values, 4, buckets, h);
  EXPECT_EQ(h.counts[7], 9u);
  EXPECT_EQ(h.raw_bits, 5u);
  SPlan dict;
  dict.mode = 2;
  ASSERT_TRUE(dict.dict.build(values, 4, -1, 40));
  // The null pointer shows that the values are not read. The cache is still marked valid here, so
  // the result also shows that a dictionary plan ignores it.
  tv::bucket_hist(nullptr, 4, dict, h);
  EXPECT_EQ(h.counts, direct.counts);
  EXPECT_EQ(h.raw_bits, direct.raw_bits);
  ResetState();
  EXPECT_FALSE(tv::g_bp_have);
}

TEST(McTable, DecodingAndCumulativeTables) {
  mcvec<u64> dtab;
  build_dtab({2, 0, 2}, 2, dtab);
  // One entry for each slot: the symbol from bit 32, its frequency from bit 16 and the slot's
  // offset within the symbol in the low bits. Slot 3 is offset 1 of symbol 2; symbol 1 has no
  // slot.
  EXPECT_EQ(dtab, (mcvec<u64>{u64{2} << 16, u64{2} << 16 | 1, u64{2} << 32 | u64{2} << 16,
                              u64{2} << 32 | u64{2} << 16 | 1}));
  mcvec<u32> cum;
  make_cum({2, 0, 2}, cum);
  // Each entry is the sum of the frequencies before it, so the unused symbol 1 shares its start
  // with symbol 2.
  EXPECT_EQ(cum, (mcvec<u32>{0, 2, 2}));
}

std::vector<u8> States(std::initializer_list<u32> states) {
  std::vector<u8> out;
  for (u32 s : states) {
    // States are stored with the high byte first.
    for (int b = 3; b >= 0; --b) out.push_back(static_cast<u8>(s >> (8 * b)));
  }
  return out;
}

TEST(McTable, RansRegionsArePinned) {
  const mcvec<u32> freq = {512, 512}, cum = {0, 512};
  mcvec<u64> recip;
  rans_recip(freq, recip);
  const u16 one[] = {1};
  std::vector<u8> region;
  rans_encode({{one, 1, freq.data(), cum.data(), recip.data(), 10}}, region);
  const u32 low = kRansLow;
  // The state starts at 2^23. Dividing by the frequency 512 gives 16384 with no remainder, so the
  // new state is 16384 x 1024 plus the start 512 = 0x01000200. The seven other states stay as they
  // were.
  EXPECT_EQ(region, States({0x01000200, low, low, low, low, low, low, low}));

  const u16 four[] = {0, 1, 1, 0};
  region.clear();
  rans_encode({{four, 4, freq.data(), cum.data(), recip.data(), 10}}, region);
  // Consecutive symbols go to consecutive states, so the first four each take one step. Symbol 0
  // starts at 0 and leaves 0x01000000.
  EXPECT_EQ(region, States({0x01000000, 0x01000200, 0x01000200, 0x01000000, low, low, low, low}));

  const mcvec<u32> whole = {4096}, zero = {0};
  mcvec<u64> whole_recip;
  rans_recip(whole, whole_recip);
  const u16 same[] = {0, 0, 0};
  region.clear();
  rans_encode({{same, 3, whole.data(), zero.data(), whole_recip.data(), 12}}, region);
  // A symbol that owns the whole table maps a state to itself, so any number of them costs no
  // bits.
  EXPECT_EQ(region, States({low, low, low, low, low, low, low, low}));
}

// The encoder divides by multiplying with a reciprocal: exact for every
// frequency and every 31-bit state.
TEST(McTable, RansReciprocalDividesExactly) {
  mcvec<u32> freq(65536);
  for (u32 f = 0; f < 65536; ++f) freq[f] = f + 1;
  mcvec<u64> recip;
  rans_recip(freq, recip);
  // The reciprocal of 1 would be 2^64, which does not fit, so the entry is 0 and the loop starts
  // at the divisor 2.
  EXPECT_EQ(recip[0], 0u);
  std::mt19937 rng(5);
  for (u32 i = 1; i < 65536; ++i) {
    const u64 f = freq[i];
    // Quotients go wrong first next to a multiple of the divisor, so the states lie on and just
    // below multiples. The fifth is one below the last multiple up to 2^31: for 3 it is
    // 2147483645.
    for (u64 x : {f - 1, f, 2 * f - 1, (u64{1} << 31) - 1, (u64{1} << 31) - 1 - (u64{1} << 31) % f,
                  u64{rng() >> 1}}) {
      const u64 q = static_cast<u64>((static_cast<unsigned __int128>(x) * recip[i]) >> 64);
      ASSERT_EQ(q, x / f) << x << " / " << f;
    }
  }
}

// The pinned region decodes back without reading another byte and leaves
// every state at 2^23.
TEST(McTable, PinnedRegionDecodes) {
  mctest::StreamBuilder b;
  b.dictionary({0, 1, 1, 0}, 10);
  mctest::Container c = b.finish();
  EXPECT_EQ(c.rans, States({0x01000000, 0x01000200, 0x01000200, 0x01000000, kRansLow, kRansLow,
                            kRansLow, kRansLow}));
  tv::Src src = c.source(16);
  EXPECT_EQ(src.get("v"), (mcvec<i64>{0, 1, 1, 0}));
  EXPECT_EQ(src.rans_pos, src.rans_end);
  // Decoding undoes the step. 0x01000200 has the low ten bits 512, which select symbol 1, and 512
  // x 16384 + 512 - 512 is 2^23 again.
  for (u32 s : src.st) EXPECT_EQ(s, kRansLow);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
