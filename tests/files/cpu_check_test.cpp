/*
 * Checks that a processor lacking a required feature is refused with one fixed message. The tests
 * use a list of pointers to the feature flags to build a full set, then clear one flag at a time.
 * CpuRefusal returns null or the message, and CheckCpu turns a message into the end of the
 * process.
 */
#include "core/common/cpu_check.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/host.h"

namespace mkav {
namespace {

const char kMessage[] =
    "Marvane KAV needs a processor with AVX2 and FMA (x86-64-v3), and this one "
    "does not have them.\nMost PCs made since about 2015 do.\n";

// A newly required flag must be added here too, or FullLevel leaves it false and the full set is
// refused.
constexpr bool CpuFeatures::*kLevel[] = {
    &CpuFeatures::sse3,  &CpuFeatures::ssse3,  &CpuFeatures::sse41,
    &CpuFeatures::sse42, &CpuFeatures::popcnt, &CpuFeatures::cx16,
    &CpuFeatures::lahf,  &CpuFeatures::avx,    &CpuFeatures::avx2,
    &CpuFeatures::bmi1,  &CpuFeatures::bmi2,   &CpuFeatures::f16c,
    &CpuFeatures::fma,   &CpuFeatures::lzcnt,  &CpuFeatures::movbe,
    &CpuFeatures::xsave, &CpuFeatures::osxsave, &CpuFeatures::os_avx_state,
};

CpuFeatures FullLevel() {
  CpuFeatures f{};
  for (auto member : kLevel) f.*member = true;
  return f;
}

TEST(CpuCheck, ThisMachinePasses) {
  // The tests themselves are built for the level, so the machine has it.
  const CpuFeatures f = ReadCpuFeatures();
  EXPECT_EQ(CpuRefusal(f), nullptr);
  for (auto member : kLevel) EXPECT_TRUE(f.*member);
  // Returning is the check here, since a refusal would end the test process.
  CheckCpu();
}

TEST(CpuCheck, EveryMissingFeatureRefuses) {
  EXPECT_EQ(CpuRefusal(FullLevel()), nullptr);
  EXPECT_STREQ(CpuRefusal(CpuFeatures{}), kMessage);
  for (auto member : kLevel) {
    CpuFeatures f = FullLevel();
    f.*member = false;
    EXPECT_STREQ(CpuRefusal(f), kMessage);
  }
}

TEST(CpuCheckDeathTest, RefusedProcessorEndsWithExitCodeOne) {
  CpuFeatures f = FullLevel();
  f.avx2 = false;
  // The pattern repeats kMessage with its parentheses and dots escaped, so the two must change
  // together.
  EXPECT_EXIT(CheckCpu(f), ::testing::ExitedWithCode(1),
              "^Marvane KAV needs a processor with AVX2 and FMA \\(x86-64-v3\\), "
              "and this one does not have them\\.\nMost PCs made since about "
              "2015 do\\.\n$");
  // Without a standard error the refusal still ends the process.
  EXPECT_EXIT(
      {
        kavtest::CloseStandardError();
        CheckCpu(f);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace mkav
