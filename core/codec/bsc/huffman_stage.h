// Entropy stage 0 ("fast"): the same runs as the other stages (the rank of
// each run's symbol in a recency list, and its length), coded with static
// canonical Huffman codes made for the block: four for ranks, chosen by the
// previous run's rank (1, 2, 3-4, 5+), and two for length classes, chosen by
// whether the run's rank is 1. Table lookups instead of adaptive models make
// it several times faster than the arithmetic-coded stages.
//
// Stream: the first run's symbol (8 bits), the code lengths of the four rank
// codes (256 symbols each) and of the two length-class codes (47 classes
// each), 4 bits per length with 0 for an unused symbol; then per run the rank
// code (absent for the first run) and the length class code, the class
// followed by its extra bits. Length classes: 0..15 for lengths 1..16; 15 + e
// for longer runs, x = length - 16 having e bits, of which the e - 1 below the
// top one follow. Bits are written most significant first.
#pragma once

#include <atomic>

#include "core/common/types.h"

namespace mkav::bsc {

// Codes block[0..n) into out[0..capacity); returns the coded size, or 0 when
// it does not fit or `cancel` (may be null) is seen set.
u64 EncodeHuffmanStage(const u8* block, u64 n, u8* out, u64 capacity,
                       const std::atomic<bool>* cancel);

// Decodes in[0..size) into exactly n bytes; false on an invalid code table, a
// code that names nothing, a run past the end or bytes left over or missing,
// or when `cancel` (may be null) is seen set.
bool DecodeHuffmanStage(const u8* in, u64 size, u8* block, u64 n,
                        const std::atomic<bool>* cancel);

}  // namespace mkav::bsc
