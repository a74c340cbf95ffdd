#include "core/common/kav_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/common/kav_pages_system.h"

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

// A system that grants large pages of a 2 MiB minimum to anyone, from the
// heap, and says which lengths it was asked for: the choice of path is then
// the same on every platform and needs no right.
std::vector<u64> asked;
u64 fake_minimum = u64{2} << 20;
const LargePageSystem kStandIn{
    [] { return fake_minimum; },
    [](u64 n) {
      asked.push_back(n);
      return std::calloc(n, 1);
    },
    [](void* block, u64) { std::free(block); }, [](void*, u64) { return false; }};

struct Path {
  u64 minimum;
  u64 n;
  LargeFrom from;
  bool large;
};

TEST(Block, LargePagesFromTheMinimumOrAbove16MiBAsEachOwnerAsks) {
  const Path paths[] = {
      {u64{2} << 20, u64{4} << 20, LargeFrom::kMinimum, true},
      {u64{2} << 20, u64{2} << 20, LargeFrom::kMinimum, true},  // len >= the minimum
      {u64{2} << 20, (u64{2} << 20) - 1, LargeFrom::kMinimum, false},
      {0, u64{64} << 20, LargeFrom::kMinimum, false},  // a minimum of 0 never qualifies
      {u64{2} << 20, u64{4} << 20, LargeFrom::kAbove16MiB, false},
      {u64{2} << 20, 0xFFFFFF, LargeFrom::kAbove16MiB, false},
      {u64{2} << 20, 0x1000000, LargeFrom::kAbove16MiB, true},
      {u64{2} << 20, u64{64} << 20, LargeFrom::kNever, false},
  };
  for (const Path& p : paths) {
    std::thread([&] {
      UseLargePagesOnThisThread(&kStandIn);
      fake_minimum = p.minimum;
      asked.clear();
      EXPECT_EQ(LargePageMinimum(), p.minimum);
      {
        Block b;
        b.obtain(p.n, p.from);
        EXPECT_EQ(b.kind, p.large ? 2 : 1) << p.n;
        EXPECT_EQ(b.large, p.large) << p.n;
        EXPECT_EQ(b.size, p.n);
        EXPECT_EQ(asked, p.large ? std::vector<u64>{p.n} : std::vector<u64>{}) << p.n;
      }
      UseLargePagesOnThisThread(nullptr);
    }).join();
  }
}

// A system whose large pages can be made reclaimable, so that blocks given
// back are kept; it counts what it releases.
int released = 0;
const LargePageSystem kKeeping{
    [] { return u64{2} << 20; }, [](u64 n) { return std::calloc(n, 1); },
    [](void* block, u64) {
      ++released;
      std::free(block);
    },
    [](void*, u64) { return true; }};

// Blocks a thread keeps stay resident: while a memory limit the user gave
// holds, a block given back is released at once, and so are those the
// thread kept before, at its next large obtain.
TEST(Block, AHeldLimitReturnsGivenBlocksInsteadOfKeepingThem) {
  std::thread([] {
    UseLargePagesOnThisThread(&kKeeping);
    released = 0;
    Block b;
    b.obtain(u64{32} << 20);
    b.give_back();
    EXPECT_EQ(released, 0) << "kept for reuse";
    {
      const ReturnGivenBlocks returning(true);
      b.obtain(u64{32} << 20);
      EXPECT_EQ(released, 1) << "the kept block is not taken but released";
      b.give_back();
      EXPECT_EQ(released, 2);
      const ReturnGivenBlocks inactive(false);
      b.obtain(u64{32} << 20);
      b.give_back();
      EXPECT_EQ(released, 3);
    }
    b.obtain(u64{32} << 20);
    b.give_back();
    EXPECT_EQ(released, 3) << "kept again once no limit holds";
    b.obtain(u64{48} << 20);  // another size: the kept block goes
    EXPECT_EQ(released, 4);
    {
      const ReturnGivenBlocks returning(true);
      b.give_back();  // nothing stays kept on the thread
    }
    EXPECT_EQ(released, 5);
    UseLargePagesOnThisThread(nullptr);
  }).join();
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
