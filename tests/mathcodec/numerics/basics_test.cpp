/*
 * Pins down the byte-level number coding, the bounds-checked vector, the zigzag mapping and a log2
 * whose results must be identical everywhere. Numbers travel as groups of seven bits, lowest
 * first, and the reader moves cur towards end as it consumes them. Failures are checked by the
 * exact error text that Message returns. The log2 tests compare bit patterns wherever ordinary
 * equality would be too weak.
 */
#include "coders/mathcodec/numerics/basics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "coders/mathcodec/numerics/deterministic_math.h"
#include "tests/mathcodec/stream_builder.h"

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mctest::Message;

TEST(McBase, LebNumbers) {
  // The tenth byte lands at bit 63, so of its seven payload bits only the lowest survives: nine
  // 0x80 bytes and 0x7F read as 2^63.
  const struct {
    std::vector<u8> bytes;
    u64 value;
  } cases[] = {
      {{0x7F}, 127},
      {{0x80, 0x01}, 128},
      {{0x80, 0x00}, 0},  // a non-minimal form reads
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~u64{0}},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, u64{1} << 63},
  };
  for (const auto& c : cases) {
    Rd rd{c.bytes.data(), c.bytes.data() + c.bytes.size()};
    EXPECT_EQ(rd.uv(), c.value);
    EXPECT_EQ(rd.cur, rd.end);
  }
  std::vector<u8> out;
  put_uv(out, 127);
  put_uv(out, 128);
  put_uv(out, static_cast<u64>(i64{-1}));  // an int of -1, sign-extended
  EXPECT_EQ(out, (std::vector<u8>{0x7F, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0x01}));
}

TEST(McBase, ReaderMessages) {
  // The range ends exactly where the longest number does, so this shows that the length limit is
  // reported rather than the end of input.
  const std::vector<u8> ten(10, 0x80);
  Rd long_number{ten.data(), ten.data() + 10};
  EXPECT_EQ(Message([&] { long_number.uv(); }), "bad varint");
  const std::vector<u8> cut = {0x80, 0x80};
  Rd cut_number{cut.data(), cut.data() + 2};
  EXPECT_EQ(Message([&] { cut_number.uv(); }), "truncated");
  Rd none{cut.data(), cut.data()};
  EXPECT_EQ(Message([&] { none.b(); }), "truncated");
}

TEST(McBase, CheckedVectorAndZigzag) {
  mcvec<int> v(3);
  EXPECT_EQ(Message([&] { v[3] = 1; }), "index out of range");
  const mcvec<u8>& bytes = mcvec<u8>(2);
  EXPECT_EQ(Message([&] { (void)bytes[2]; }), "index out of range");
  EXPECT_EQ(ZigZag(-1), 1u);
  EXPECT_EQ(ZigZag(1), 2u);
  EXPECT_EQ(ZigZag(std::numeric_limits<i64>::min()), ~u64{0});
  EXPECT_EQ(UnZigZag(~u64{0}), std::numeric_limits<i64>::min());
  EXPECT_EQ(UnZigZag(600), 300);
}

u64 Bits(double x) { return std::bit_cast<u64>(x); }

TEST(McDmath, Log2Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  // Bits are compared because -0.0 == 0.0 would hide a wrong sign, and because a NaN never equals
  // itself.
  EXPECT_EQ(Bits(dmath::log2(1.0)), Bits(0.0));
  EXPECT_EQ(dmath::log2(8.0), 3.0);
  EXPECT_EQ(dmath::log2(2.0), 1.0);
  EXPECT_EQ(dmath::log2(0.25), -2.0);
  EXPECT_EQ(dmath::log2(-0.0), -inf);
  EXPECT_EQ(dmath::log2(0.0), -inf);
  EXPECT_EQ(dmath::log2(inf), inf);
  EXPECT_EQ(Bits(dmath::log2(-1.0)), 0x7FF8000000000000u);
  EXPECT_EQ(Bits(dmath::log2(-inf)), 0x7FF8000000000000u);
  EXPECT_EQ(Bits(dmath::log2(std::numeric_limits<double>::quiet_NaN())), 0x7FF8000000000000u);
  EXPECT_EQ(dmath::log2(std::bit_cast<double>(u64{1})), -1074.0);
  // Goes from the least subnormal, 2^-1074, to the largest binary64 power of two, so subnormal
  // inputs must be exact too.
  for (int e = -1074; e <= 1023; ++e) EXPECT_EQ(dmath::log2(std::ldexp(1.0, e)), e);
}

// The series is a fixed sequence of operations: these bit patterns hold for
// every compiler and machine (a fused multiply-add would change them).
TEST(McDmath, Log2IsPinned) {
  EXPECT_EQ(Bits(dmath::log2(3.0)), 0x3FF95C01A39FBD69u);
  EXPECT_EQ(Bits(dmath::log2(10.0)), 0x400A934F0979A371u);
  EXPECT_EQ(Bits(dmath::log2(1.4142135623730951)), 0x3FE0000000000002u);
  EXPECT_EQ(Bits(dmath::log2(0.1)), 0xC00A934F0979A371u);
  // The first x is 1, where the tolerance shrinks to 1e-300 and log2 must in effect return zero.
  for (double x = 1.0; x < 1e6; x = x * 1.37 + 0.11) {
    EXPECT_NEAR(dmath::log2(x), std::log2(x), 4e-16 * std::fabs(std::log2(x)) + 1e-300);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
