/*
 * Checks which buffer a pool hands back and how much capacity it will hold, by giving it buffers
 * of known capacity and reading the capacity of what comes out.
 */
#include "core/common/buffer_pool.h"

#include <gtest/gtest.h>

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

ByteBuffer WithCapacity(u64 n) {
  ByteBuffer b;
  b.reserve(n);
  // Half filled, so that a buffer which comes back empty shows that its contents were dropped.
  b.resize(n / 2);
  return b;
}

TEST(BufferPool, HandsBackTheSmallestFittingBufferEmpty) {
  BufferPool pool(1 << 20);
  pool.Give(WithCapacity(1000));
  pool.Give(WithCapacity(300));
  pool.Give(WithCapacity(600));
  ByteBuffer b = pool.Take(500);
  EXPECT_EQ(b.capacity(), 600u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(pool.Take(2000).capacity(), 0u) << "none fits: a new buffer";
  EXPECT_EQ(pool.Take(1).capacity(), 300u);
  EXPECT_EQ(pool.Take(1).capacity(), 1000u);
  EXPECT_EQ(pool.Take(1).capacity(), 0u) << "the pool is empty";
}

TEST(BufferPool, KeepsNoMoreThanItsLimit) {
  BufferPool pool(1000);
  pool.Give(WithCapacity(600));
  pool.Give(WithCapacity(600));  // would pass the limit: freed
  EXPECT_EQ(pool.Take(1).capacity(), 600u);
  EXPECT_EQ(pool.Take(1).capacity(), 0u);
  // 2000 is beyond the limit of 1000 by itself, so even an empty pool keeps nothing.
  pool.Give(WithCapacity(2000));
  EXPECT_EQ(pool.Take(1).capacity(), 0u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
