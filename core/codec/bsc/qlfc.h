// The entropy stages over the transformed block. The block is read as runs of
// one symbol; each run is coded as the rank of its symbol in a recency list
// (most recent first; the symbol of the previous run is never repeated, so
// ranks start at 1) and its length, both split into binary decisions in the
// manner of quantised local frequency coding and coded with a binary
// arithmetic coder. The stages:
//   0 fast: static Huffman codes of ranks and lengths (huffman_stage.h);
//   1 static: two adaptive counters per decision mixed with fixed weights;
//   2 adaptive: three counters mixed by learned weights, with
//     symbol-specific decisions for many more ranks.
#pragma once

#include <atomic>

#include "core/codec/bsc/cancel.h"
#include "core/common/types.h"

namespace mkav::bsc {

// Codes block[0..n) with entropy stage `stage` (0 to 2) into out[0..capacity).
// Returns the coded size, or 0 when it does not fit in `capacity` or `cancel`
// (may be null) is seen set. `share` (may be null) is reported as the stage
// codes, whole once it is done.
u64 EncodeStage(int stage, const u8* block, u64 n, u8* out, u64 capacity,
                const std::atomic<bool>* cancel, ProgressShare* share = nullptr);

// Decodes in[0..size) with entropy stage `stage` into exactly n bytes; false
// when the data is inconsistent (a run past the end, bytes left over or
// missing, an unknown stage) or `cancel` (may be null) is seen set. `share`
// (may be null) is reported as the stage decodes, whole once it is done.
bool DecodeStage(int stage, const u8* in, u64 size, u8* block, u64 n,
                 const std::atomic<bool>* cancel, ProgressShare* share = nullptr);

}  // namespace mkav::bsc
