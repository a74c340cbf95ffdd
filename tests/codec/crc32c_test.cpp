/*
 * Checks Crc32c against well-known check values and against Crc32cPlain, which serves as the
 * reference for short, long and split inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/common/crc32c.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

TEST(Crc32c, KnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32c(check.data(), check.size()), 0xE3069283u);
  EXPECT_EQ(Crc32cPlain(check.data(), check.size()), 0xE3069283u);
  EXPECT_EQ(Crc32c(nullptr, 0), 0u);
  const std::vector<u8> zeros(32, 0);
  EXPECT_EQ(Crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
}

TEST(Crc32c, InstructionMatchesTableAtEveryLengthAndSplit) {
  // Long enough for the three-lane stripes of 24 KiB, with a ragged tail.
  const kavtest::Bytes data = kavtest::SampleRandom(3 * 24576 + 4099, 3);
  // Starting at byte 1 makes the address odd, so lengths 0 to 69 also cover unaligned heads and
  // tails.
  for (std::size_t n = 0; n < 70; ++n) {
    EXPECT_EQ(Crc32c(data.data() + 1, n), Crc32cPlain(data.data() + 1, n)) << n;
  }
  const u32 whole = Crc32cPlain(data.data(), data.size());
  EXPECT_EQ(Crc32c(data.data(), data.size()), whole);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{2048},
                          std::size_t{24576}, std::size_t{30001}, data.size()}) {
    // The first part's sum seeds the second. Cuts at 0 and at the full size leave one part empty,
    // which must not change the result.
    EXPECT_EQ(Crc32c(data.data() + cut, data.size() - cut, Crc32c(data.data(), cut)), whole) << cut;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
