// Big blocks as Linux maps them: a block given back stays mapped for the
// thread's next obtain of the same size and goes at the thread's first
// obtain of another size or when the thread ends.
#include "core/common/kav_pages.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace kavpages {
namespace {

using mkav::u64;
using mkav::u8;

// Pages of [p, p + n) in memory, or -1 when part of the range is not mapped.
long ResidentPages(void* p, u64 n) {
  const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((n + page - 1) / page);
  if (mincore(p, n, in.data()) != 0) return errno == ENOMEM ? -1 : -2;
  long count = 0;
  for (unsigned char c : in) count += c & 1;
  return count;
}

TEST(BlockPosix, GivenBackBlockIsReusedZeroedAndReleasedOnAMissOrAtThreadExit) {
  const u64 n = u64{0x1000000} + 12345;
  const u64 other_size = n + (u64{1} << 21);
  const long pages = static_cast<long>((n + sysconf(_SC_PAGESIZE) - 1) / sysconf(_SC_PAGESIZE));
  void* address = nullptr;
  void* other_address = nullptr;
  std::thread([&] {
    Block b;
    Block other;
    b.obtain(n);
    other.obtain(other_size);
    ASSERT_EQ(b.kind, 2);
    address = b.data;
    other_address = other.data;
    std::memset(b.data, 0xA5, n);
    std::memset(other.data, 0xA5, other_size);
    b.give_back();
    other.give_back();
    b.obtain(n);
    // The same pages, already in memory: no fault and no system zeroing.
    EXPECT_EQ(b.data, address);
    EXPECT_EQ(ResidentPages(b.data, n), pages);
    const auto* p = static_cast<const u8*>(b.data);
    u64 nonzero = 0;
    for (u64 i = 0; i < n; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    // A size nothing kept has releases the kept blocks before mapping anew:
    // their pages leave memory (the new block may take their addresses).
    EXPECT_GT(ResidentPages(other_address, other_size), 0);
    Block third;
    third.obtain(other_size + (u64{1} << 21));
    EXPECT_LE(ResidentPages(other_address, other_size), 0);
    b.give_back();
  }).join();
  EXPECT_EQ(ResidentPages(address, n), -1);  // the thread's kept blocks are gone
}

}  // namespace
}  // namespace kavpages
