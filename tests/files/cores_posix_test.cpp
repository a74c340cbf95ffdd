// Cores and memory as the POSIX system reports them: the affinity mask and
// sysinfo.
#include "core/common/cores.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <thread>

namespace mkav {
namespace {

int AffinityCount() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  return CPU_COUNT(&mask);
}

TEST(UsableCores, FollowsTheAffinityMask) {
  EXPECT_GE(UsableCores(), 1);
  EXPECT_EQ(UsableCores(), AffinityCount());
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCores(), 1);
  }).join();  // affinity changes stay on that thread
}

TEST(AvailableMemory, BetweenZeroAndTheInstalledMemory) {
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  const u64 total = static_cast<u64>(info.totalram) * info.mem_unit;
  const u64 available = AvailableMemory();
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, total);
}

TEST(ThreadsPerCore, KeptAfterTheFirstCall) {
  const int first = ThreadsPerCore();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, UsableCores());
  std::thread([first] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(ThreadsPerCore(), first);
  }).join();  // affinity changes stay on that thread
}

}  // namespace
}  // namespace mkav
