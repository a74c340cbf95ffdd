/*
 * Pins the exact bit layout of the codec's plan headers, count codes and Exp-Golomb codes, and how
 * the bit reader behaves near the end of its buffer. Values go through the writer BW, and the
 * bytes are compared with literals or read back through BR. The separate size functions are
 * checked against the bits really written, so an encoder change must keep both in step.
 */
#include "coders/mathcodec/stream/bit_io.h"

#include <gtest/gtest.h>

#include "coders/mathcodec/stream/frequency_tables.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Every header built here also checks hdr_bits against the writer. The count is taken before
// finish, which rounds up to whole bytes: 19 bits become 3.
std::vector<u8> Header(const SPlan& plan, int width) {
  std::vector<u8> out;
  BW bw(out);
  tv::hp_plan(bw, plan, width, false);
  EXPECT_EQ(tv::hdr_bits(plan, width, false), static_cast<double>(bw.bits()));
  bw.finish();
  return out;
}

TEST(McBits, PlanHeadersArePinned) {
  SPlan constant;
  constant.mode = 1;
  constant.count = 5;
  constant.value = 3;
  // 3 mode bits, then 8 for the count 5 and 8 for the value 3, which is stored zigzagged as 6.
  EXPECT_EQ(tv::hdr_bits(constant, 0, false), 19.0);
  EXPECT_EQ(Header(constant, 0), (std::vector<u8>{0x19, 0x1A, 0x04}));

  SPlan reuse;
  reuse.mode = 5;
  reuse.recent = 0;
  reuse.same_count = true;
  EXPECT_EQ(Header(reuse, 0), (std::vector<u8>{0x1D}));

  SPlan base;
  base.mode = 4;
  base.count = 3;
  base.min = -2;
  // 3 mode bits, 7 for the count 3, 7 for the minimum -2 (zigzagged to 3) and 6 for the width.
  EXPECT_EQ(tv::hdr_bits(base, 3, false), 23.0);
  EXPECT_EQ(Header(base, 3), (std::vector<u8>{0x14, 0x0A, 0x07}));

  SPlan dict;
  dict.mode = 2;
  dict.count = 4;
  dict.scale = 10;
  const i64 values[] = {0, 1, 1, 0};
  ASSERT_TRUE(dict.dict.build(values, 4, 0, 1));
  dict.freq = {512, 512};
  EXPECT_EQ(tv::hdr_bits(dict, 0, false), 52.0);
  EXPECT_EQ(tv::hdr_bits(dict, 0, true), 31.0);
  EXPECT_EQ(Header(dict, 0), (std::vector<u8>{0x1A, 0x80, 0x00, 0x78, 0x00, 0x48, 0x09}));
}

TEST(McBits, CountCodes) {
  const struct {
    u64 v;
    u64 bits;
  } cases[] = {{0, 6}, {1, 6}, {2, 7}, {3, 7}, {4, 8}, {5, 8}, {u64{1} << 40, 46},
               {(u64{1} << 63) - 1, 68}};
  // Six bits hold the bit length L, then L-1 bits follow without the leading one: 5 has L = 3 and
  // takes 8 bits.
  for (const auto& c : cases) {
    std::vector<u8> out;
    BW bw(out);
    tv::hp_vb(bw, c.v);
    EXPECT_EQ(bw.bits(), c.bits) << c.v;
    bw.finish();
    // The reader loads eight bytes at a time, so even a short code needs padding behind it.
    out.resize(out.size() + 8);
    BR br{out.data(), 0, out.size()};
    EXPECT_EQ(tv::hg_vb(br), c.v);
    EXPECT_EQ(br.pos, c.bits);
    EXPECT_FALSE(br.error);
  }
}

// Lowest bit of each byte first, the order in which the writer fills them.
std::string BitString(const std::vector<u8>& bytes, u64 n) {
  std::string s;
  for (u64 i = 0; i < n; ++i) s += static_cast<char>('0' + (bytes[i / 8] >> (i % 8) & 1));
  return s;
}

TEST(McBits, ExpGolombCodes) {
  const std::string zero_run(61, '0');
  const struct {
    u64 v;
    int k;
    std::string bits;
  } cases[] = {{0, 0, "1"}, {1, 0, "010"}, {2, 0, "011"}, {0, 1, "10"}, {1, 1, "11"},
               {2, 1, "0100"}, {~u64{0}, 3, zero_run + "1" + zero_run + "111"}};
  for (const auto& c : cases) {
    std::vector<u8> out;
    BW bw(out);
    tv::hp_eg(bw, c.v, c.k);
    EXPECT_EQ(bw.bits(), tv::eg_bits(c.v, c.k));
    const u64 n = bw.bits();
    bw.finish();
    EXPECT_EQ(BitString(out, n), c.bits) << c.v;
    out.resize(out.size() + 8);
    BR br{out.data(), 0, out.size()};
    EXPECT_EQ(tv::hg_eg(br, c.k), c.v);
  }
  const std::vector<u8> zeros(16, 0);
  BR br{zeros.data(), 0, zeros.size()};
  EXPECT_THROW(tv::hg_eg(br, 0), std::runtime_error);
}

// Consecutive values, or a single one, give 15. Otherwise the orders fit the cheapest coding of
// the skipped counts: a lone 1 takes 3 bits at order 0 but 2 at order 1, while 0 and 1 together
// tie at 4 bits and the lower order wins.
TEST(McBits, GapOrders) {
  const std::vector<i64> consecutive = {7, 8, 9, 10}, one_gap = {0, 2}, two_gaps = {0, 1, 3};
  EXPECT_EQ(tv::gap_order(consecutive.data(), 4), 15);
  EXPECT_EQ(tv::gap_order(one_gap.data(), 2), 1);
  EXPECT_EQ(tv::gap_order(two_gaps.data(), 3), 0);
  EXPECT_EQ(tv::gap_order(one_gap.data(), 1), 15);
}

TEST(McBits, ReaderNeedsEightLoadableBytes) {
  std::vector<u8> out;
  BW bw(out);
  bw.put64(0x0123456789ABCDEF, 64);
  bw.put(0x55, 7);
  bw.finish();
  ASSERT_EQ(out.size(), 9u);
  // Without padding only the low half can be loaded; it is kept.
  BR exact{out.data(), 0, out.size()};
  EXPECT_EQ(exact.get64(64), 0x89ABCDEFu);
  EXPECT_TRUE(exact.error);
  EXPECT_EQ(exact.get(7), 0u);
  EXPECT_EQ(exact.pos, 71u);

  std::vector<u8> padded = out;
  padded.resize(out.size() + 64);
  BR ok{padded.data(), 0, padded.size()};
  EXPECT_EQ(ok.get64(64), 0x0123456789ABCDEFu);
  EXPECT_EQ(ok.get(7), 0x55u);
  EXPECT_FALSE(ok.error);

  // Only seven bytes remain from this position, so even a zero-bit read sets the error.
  BR nothing{padded.data(), 8 * (padded.size() - 7), padded.size()};
  EXPECT_EQ(nothing.get(0), 0u);
  EXPECT_TRUE(nothing.error);

  // An exhausted count code yields 2^(L-1) when only its length was read.
  const std::vector<u8> length_only = {5 << 3, 0, 0, 0, 0, 0, 0, 0};
  // The length 5 is read from byte 0; the next read starts in byte 1, fails and yields 0, leaving
  // just the implied leading one, 2^4.
  BR br{length_only.data(), 3, 8};
  EXPECT_EQ(tv::hg_vb(br), 16u);
  EXPECT_TRUE(br.error);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
