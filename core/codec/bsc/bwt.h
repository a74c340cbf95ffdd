// Burrows-Wheeler transform of a block: the forward transform by induced
// sorting (induced_sort.h), the inverse by the successor (psi) vector.
// Convention: the row of the virtual end marker is left out of the output;
// rows are numbered 0..n with row 0 the end marker's own suffix, and the
// primary index is the row of the whole block, 1 to n.
//
// For speed the inverse walks several independent chains at once: the block
// is cut into ChainCount(n) equal stretches and the forward transform reports
// the row where each stretch starts (starts[0] is the primary index).
#pragma once

#include <atomic>

#include "core/codec/bsc/cancel.h"
#include "core/common/types.h"

namespace mkav::bsc {

constexpr u32 kMaxChains = 16;

// Chains used for a block of n bytes: one per 64 KiB, 1 to kMaxChains.
u32 ChainCount(u32 n);

// Transforms data[0..n) in place (n >= 1) and fills starts[0..ChainCount(n)).
// Needs 4n bytes of work memory; false when it cannot be had, or when
// `cancel` (may be null) is seen set. `share` (may be null) is reported as
// the sort's passes end.
bool ForwardBwt(u8* data, u32 n, u32* starts, const std::atomic<bool>* cancel = nullptr,
                ProgressShare* share = nullptr);

// Inverts the transform of bwt[0..n) into out[0..n); out may equal bwt.
// Needs 4n bytes of work memory. False for a start row outside 1..n, chains
// that do not join up exactly (damaged data) or no memory.
bool InverseBwt(const u8* bwt, u32 n, const u32* starts, u8* out);

}  // namespace mkav::bsc
