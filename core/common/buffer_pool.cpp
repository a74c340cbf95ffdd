/*
 * Idle buffers sit in an unordered list, and one mutex guards both it and the total of their
 * capacities.
 */
#include "core/common/buffer_pool.h"

namespace mkav {

ByteBuffer BufferPool::Take(u64 size) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t best = idle_.size();
  for (std::size_t i = 0; i < idle_.size(); ++i) {
    const u64 c = idle_[i].capacity();
    if (c >= size && (best == idle_.size() || c < idle_[best].capacity())) best = i;
  }
  if (best == idle_.size()) return {};
  ByteBuffer taken = std::move(idle_[best]);
  idle_[best] = std::move(idle_.back());
  idle_.pop_back();
  kept_ -= taken.capacity();
  return taken;
}

void BufferPool::Give(ByteBuffer&& buffer) {
  ByteBuffer b = std::move(buffer);
  b.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  // kept_ never exceeds limit_, so this unsigned subtraction cannot wrap; with a limit of 100 and
  // 70 kept, a capacity of 31 is freed.
  if (b.capacity() == 0 || b.capacity() > limit_ - kept_) return;  // freed here
  kept_ += b.capacity();
  idle_.push_back(std::move(b));
}

}  // namespace mkav
