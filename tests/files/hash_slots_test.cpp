#include "core/files/hash_slots.h"

#include <gtest/gtest.h>

namespace mkav {
namespace {

// Every key inserted is found with its value, through the growth of the
// slots, and no key that was not inserted is.
TEST(HashSlots, KeepsEveryKeyWithItsValueAsItGrows) {
  HashSlots slots;
  constexpr u64 kKeys = 100000;
  // Keys that differ only in high bits, and runs of neighbours: both must
  // spread over the slots.
  const auto key = [](u64 i) { return i % 2 == 0 ? i << 40 : 0x123456789 + i; };
  for (u64 i = 0; i < kKeys; ++i) EXPECT_TRUE(slots.Insert(key(i), i)) << i;
  EXPECT_EQ(slots.size(), kKeys);
  for (u64 i = 0; i < kKeys; ++i) {
    const u64* value = slots.Find(key(i));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, i);
  }
  EXPECT_FALSE(slots.Contains((u64{7} << 40) | 1));
  EXPECT_EQ(slots.Find(0x123456789), nullptr);
}

TEST(HashSlots, AKeyIsKeptOnceWithItsFirstValue) {
  HashSlots slots;
  EXPECT_TRUE(slots.Insert(42, 1));
  EXPECT_FALSE(slots.Insert(42, 2));
  EXPECT_EQ(*slots.Find(42), 1u);
  EXPECT_EQ(slots.size(), 1u);
}

// 0 marks an empty slot: a key of 0 stands for 1, as two texts of one hash
// stand for each other.
TEST(HashSlots, KeyZeroIsKeptAsOne) {
  HashSlots slots;
  EXPECT_FALSE(slots.Contains(0));
  EXPECT_TRUE(slots.Insert(0, 5));
  EXPECT_TRUE(slots.Contains(1));
  EXPECT_FALSE(slots.Insert(1, 6));
  EXPECT_EQ(*slots.Find(0), 5u);
}

// A set keeps no values; what is reserved holds without growing, and growth
// beyond it keeps what was there.
TEST(HashSlots, ASetAnswersForItsKeysAcrossReservedRoomAndGrowth) {
  HashSlots set(false);
  EXPECT_FALSE(set.Contains(3)) << "an empty set";
  // Room for one key still leaves slots empty for a search to end at, also
  // with two keys in.
  set.Reserve(1);
  EXPECT_TRUE(set.Insert(77));
  EXPECT_TRUE(set.Insert(79));
  EXPECT_FALSE(set.Contains(78));
  for (u64 k = 1; k <= 1000; ++k) EXPECT_TRUE(set.Insert(k * 0x9E37, k));
  EXPECT_EQ(set.size(), 1002u);
  for (u64 k = 1; k <= 1000; ++k) {
    ASSERT_TRUE(set.Contains(k * 0x9E37)) << k;
    EXPECT_EQ(*set.Find(k * 0x9E37), 0u) << "a set keeps no values";
  }
  EXPECT_FALSE(set.Contains(1001 * 0x9E37));
}

}  // namespace
}  // namespace mkav
