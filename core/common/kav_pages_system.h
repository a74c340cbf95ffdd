// The system's side of kavpages::Block: big blocks in large pages.
#pragma once

#include "core/common/types.h"

namespace kavpages {

// `n` zeroed bytes in large pages, or null when the system gives none (no
// right, no large pages, or no memory): the block then comes from the heap.
void* ObtainLarge(mkav::u64 n);

// Gives back `block`, obtained by ObtainLarge(n).
void ReleaseLarge(void* block, mkav::u64 n);

// Lets the system take back the pages of `block` (from ObtainLarge(n)) under
// memory pressure while the range stays mapped for reuse; their content is
// then undefined. False where the pages cannot be made reclaimable (locked
// large pages): the block must then be released.
bool ForgetLarge(void* block, mkav::u64 n);

}  // namespace kavpages
