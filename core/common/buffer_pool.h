// Reuse of large byte buffers between blocks. Every fresh buffer of many
// megabytes costs page faults on first touch (expensive under
// virtualisation), so the block pipelines keep the buffers of written blocks
// for the next ones, up to a bound on the bytes kept.
#pragma once

#include <mutex>
#include <vector>

#include "core/common/byte_buffer.h"

namespace mkav {

class BufferPool {
 public:
  // Keeps at most `limit` bytes of capacity in idle buffers.
  explicit BufferPool(u64 limit) : limit_(limit) {}

  // An empty buffer, with a capacity of at least `size` when an idle one has
  // it (the smallest such); otherwise a new empty buffer.
  ByteBuffer Take(u64 size);
  // Returns a buffer for reuse, or frees it when the pool is full.
  void Give(ByteBuffer&& buffer);

 private:
  std::mutex mutex_;
  std::vector<ByteBuffer> idle_;
  u64 kept_ = 0;
  const u64 limit_;
};

}  // namespace mkav
