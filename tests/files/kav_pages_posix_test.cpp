// Big blocks as Linux maps them: a block given back stays mapped for the
// thread's next obtain of the same size and goes when the thread ends.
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

TEST(BlockPosix, GivenBackBlockIsReusedZeroedAndReleasedAtThreadExit) {
  const u64 n = u64{0x1000000} + 12345;
  const long pages = static_cast<long>((n + sysconf(_SC_PAGESIZE) - 1) / sysconf(_SC_PAGESIZE));
  void* address = nullptr;
  std::thread([&] {
    Block b;
    b.obtain(n);
    ASSERT_EQ(b.kind, 2);
    address = b.data;
    std::memset(b.data, 0xA5, n);
    b.give_back();
    Block other;
    other.obtain(n + (u64{1} << 21));  // another size takes fresh memory
    EXPECT_NE(other.data, address);
    b.obtain(n);
    // The same pages, already in memory: no fault and no system zeroing.
    EXPECT_EQ(b.data, address);
    EXPECT_EQ(ResidentPages(b.data, n), pages);
    const auto* p = static_cast<const u8*>(b.data);
    u64 nonzero = 0;
    for (u64 i = 0; i < n; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
  }).join();
  EXPECT_EQ(ResidentPages(address, n), -1);  // the thread's kept blocks are gone
}

}  // namespace
}  // namespace kavpages
