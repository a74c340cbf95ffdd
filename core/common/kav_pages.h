// The memory block of the kavcm engine: zeroed, cache-line aligned, and for
// big blocks backed by huge pages where the system grants them, to cut
// address-translation misses.
#pragma once

#include "core/common/types.h"

namespace kavpages {

// Whether the account holds the right to lock pages in memory, which large
// pages need on Windows; tested once per process. Linux has no such right,
// so there it is always false.
bool have_lock_right();

// Asks the system to back `n` bytes at `block` (2 MiB aligned) with huge
// pages where it does so on its own (Linux's transparent huge pages); a
// request, never a guarantee, and nothing where there is no such facility.
void AdviseHugePages(void* block, mkav::u64 n);

// Which blocks are asked to use large pages.
enum class LargeFrom {
  kNever,
  kAbove16MiB,  // the kavcm engine's blocks: above 16 MiB - 1
  kMinimum,     // the kavbin cm tables: from the system's large-page minimum on
};

// The system's large-page minimum, which large blocks are rounded up to; 0
// when it gives this process none.
mkav::u64 LargePageMinimum();

// While an object made with `active` lives, on any thread, a large block
// given back goes back to the system at once instead of being kept for
// reuse, and a thread's large obtain first releases what the thread kept: a
// memory limit the user gave holds, and kept blocks stay resident beside the
// memory it counts until the system reclaims them. The first active one also
// has the heap give large freed blocks back to the system for the rest of
// the process.
// Has the heap give large freed blocks back to the system at once, for the
// rest of the process, as the first active ReturnGivenBlocks does; the
// blocks threads keep for reuse stay kept. A compression or extraction frees
// large tables and buffers on many threads, which the heap would otherwise
// keep resident until the process ends.
void ReturnFreedHeapBlocks();

class ReturnGivenBlocks {
 public:
  explicit ReturnGivenBlocks(bool active);
  ~ReturnGivenBlocks();
  ReturnGivenBlocks(const ReturnGivenBlocks&) = delete;
  ReturnGivenBlocks& operator=(const ReturnGivenBlocks&) = delete;

 private:
  const bool active_;
};

// Owns its memory from obtain() until give_back(), the next obtain() or its
// destruction. Used by one thread at a time.
class Block {
 public:
  Block() = default;
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Gives back the old memory, then holds `n` zeroed bytes at `data` (none
  // when n is 0), a large block the thread kept when it has one of n bytes.
  // Blocks that `from` names are asked to use large pages (kind 2, `large`):
  // 2 MiB aligned transparent huge pages on Linux, pages of the large-page
  // minimum under the lock-pages right on Windows; otherwise, and when the
  // system gives none, they come from the heap, 64-byte aligned (kind 1).
  // kMinimum never takes large pages where the minimum is 0. Throws
  // std::bad_alloc when it cannot.
  void obtain(mkav::u64 n, LargeFrom from = LargeFrom::kAbove16MiB);

  // Gives the memory back; the block becomes empty. A large block is kept by
  // the calling thread, its pages reclaimable by the system, for the thread's
  // next obtain of the same size (a few at most, released at the thread's
  // first large obtain of another size and at thread exit); where pages
  // cannot be made reclaimable, or while a ReturnGivenBlocks is active, it is
  // released at once.
  void give_back();

  void* raw = nullptr;   // what was obtained from the system
  void* data = nullptr;  // the usable start
  mkav::u64 size = 0;    // bytes asked for
  mkav::i32 kind = 0;    // 0 empty, 1 heap, 2 large pages
  bool large = false;    // the block lives in large pages
};

}  // namespace kavpages
