// One block of the block-sorting coder: LZP pre-pass, Burrows-Wheeler
// transform, entropy stage, behind the 28-byte header of block_format.h.
// Memory: about 5 bytes per data byte in each direction (the sort's work
// array of 4n plus one block buffer).
#pragma once

#include <atomic>
#include <vector>

#include "core/codec/codec.h"
#include "core/common/types.h"

namespace mkav::bsc {

// Largest data size one block may carry.
constexpr u64 kMaxDataSize = 0x7FFFFFE3;

// Appends the block of data[0..n) coded with entropy stage `stage` (0 fast,
// 1 static, 2 adaptive) to `out`. False for n of 0 or above kMaxDataSize,
// when coding fails (no memory, no room) or when `cancel` (may be null) is
// seen set; `out` then keeps its length. The n bytes are added to
// `progress` (may be null) as the sort's passes and the entropy stage go.
bool EncodeBlock(const u8* data, u64 n, int stage, std::vector<u8>& out,
                 const std::atomic<bool>* cancel, Progress* progress = nullptr);

// Decodes the block at block[0..size) into exactly dst_size bytes. False
// unless the header's checks pass, it reports size and dst_size, and every
// stage decodes consistently; false too when `cancel` (may be null) is seen
// set. The dst_size bytes are added to `progress` (may be null) as the
// entropy stage goes and once the rest is done, so that a large block's
// decoding shows as it goes.
bool DecodeBlock(const u8* block, u64 size, u8* dst, u64 dst_size,
                 const std::atomic<bool>* cancel, Progress* progress = nullptr);

}  // namespace mkav::bsc
