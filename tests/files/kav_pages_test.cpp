#include "core/common/kav_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "tests/support/host.h"

namespace kavpages {
namespace {

using mkav::u64;
using mkav::u8;

void ExpectEmpty(const Block& b) {
  EXPECT_EQ(b.raw, nullptr);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.kind, 0);
  EXPECT_FALSE(b.large);
}

// Every byte reads zero, then every byte can be written.
void ExpectZeroedAndWritable(const Block& b) {
  auto* p = static_cast<u8*>(b.data);
  u64 nonzero = 0;
  for (u64 i = 0; i < b.size; ++i) nonzero += p[i] != 0;
  EXPECT_EQ(nonzero, 0u) << b.size;
  std::memset(p, 0xA5, b.size);
}

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(Block, EmptyUntilObtainedAndAfterGiveBack) {
  Block b;
  ExpectEmpty(b);
  b.obtain(0);
  ExpectEmpty(b);
  b.obtain(100);
  b.give_back();
  ExpectEmpty(b);
  b.obtain(100);
  b.obtain(0);  // the old memory goes back first
  ExpectEmpty(b);
  EXPECT_FALSE(have_lock_right());
}

TEST(Block, SmallBlocksComeFromTheAlignedHeap) {
  for (u64 n : {u64{1}, u64{63}, u64{64}, u64{4097}, u64{0xFFFFFF}}) {
    Block b;
    b.obtain(n);
    EXPECT_EQ(b.kind, 1) << n;
    EXPECT_FALSE(b.large);
    EXPECT_EQ(b.size, n);
    EXPECT_EQ(Address(b.data) % 64, 0u) << n;
    EXPECT_GE(Address(b.data), Address(b.raw));
    EXPECT_LT(Address(b.data) - Address(b.raw), 64u);
    ExpectZeroedAndWritable(b);
  }
}

TEST(Block, BigBlocksAskForHugePages) {
  if (!kavtest::LargePagesNeedNoRight() && !have_lock_right()) {
    GTEST_SKIP() << "large pages need the right to lock pages in memory, which this account "
                    "lacks (wine grants it to none)";
  }
  for (u64 n : {u64{0x1000000}, u64{0x1000000} + 12345}) {
    Block b;
    b.obtain(n);
    EXPECT_EQ(b.kind, 2) << n;
    EXPECT_TRUE(b.large);
    EXPECT_EQ(b.size, n);
    EXPECT_EQ(b.data, b.raw);
    EXPECT_EQ(Address(b.data) % (u64{1} << 21), 0u);
    ExpectZeroedAndWritable(b);
    b.obtain(n);  // a fresh block over the dirtied one reads zero again
    ExpectZeroedAndWritable(b);
  }
}

TEST(Block, ImpossibleSizeThrowsAndLeavesTheBlockEmpty) {
  Block b;
  b.obtain(100);
  EXPECT_THROW(b.obtain(~u64{0}), std::bad_alloc);
  ExpectEmpty(b);
  EXPECT_THROW(b.obtain(~u64{0} - 62), std::bad_alloc);
  ExpectEmpty(b);
}

}  // namespace
}  // namespace kavpages
