// The system's side of kavpages::Block: big blocks in large pages, as a table
// of functions so that a test can put a stand-in in the system's place on
// its own thread.
#pragma once

#include "core/common/types.h"

namespace kavpages {

struct LargePageSystem {
  // The large-page minimum blocks are rounded up to; 0 when the system gives
  // no large pages to this process.
  mkav::u64 (*minimum)();
  // `n` zeroed bytes in large pages, or null when the system gives none (no
  // right, no large pages, or no memory): the block then comes from the heap.
  void* (*obtain)(mkav::u64 n);
  // Gives back `block`, obtained by obtain(n).
  void (*release)(void* block, mkav::u64 n);
  // Lets the system take back the pages of `block` (from obtain(n)) under
  // memory pressure while the range stays mapped for reuse; their content is
  // then undefined. False where the pages cannot be made reclaimable (locked
  // large pages): the block must then be released.
  bool (*forget)(void* block, mkav::u64 n);
};

// This platform's functions.
const LargePageSystem& PlatformLargePages();

// Has the heap give large freed blocks back to the system at once from now
// on, for the rest of the process, instead of keeping them for its next
// allocations: kept, they stay resident beside what a memory limit counts.
void ReturnFreedHeap();

// Blocks obtained on the calling thread use `stand_in` in place of the
// platform's functions until this is called again with null. For tests: a
// block must be given back on the thread, and under the functions, it was
// obtained with.
void UseLargePagesOnThisThread(const LargePageSystem* stand_in);

}  // namespace kavpages
