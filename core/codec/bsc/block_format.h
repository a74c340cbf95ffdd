// The 28-byte header that starts every block of the block-sorting coder. All
// numbers are little-endian:
//   0  u32 block size (header included)      16 u8  entropy stage (0, 1, 2)
//   4  u32 data size (raw bytes)              17 u8  LZP hash bits (0: no LZP)
//   8  u32 sorted size (bytes after LZP)      18 u8  LZP minimum match length
//  12  u32 primary index of the transform     19 u8  LZP escape byte
//  20  u32 CRC-32C of the payload (the bytes after the header)
//  24  u32 CRC-32C of header bytes 0 to 23
// The payload: the other chain starts of the inverse transform (u32 each,
// see bwt.h), then the entropy stage's stream.
#pragma once

#include "core/common/types.h"

namespace mkav::bsc {

constexpr u64 kHeaderSize = 28;

struct BlockHeader {
  u32 block_size = 0;
  u32 data_size = 0;
  u32 sorted_size = 0;
  u32 primary_index = 0;
  u8 stage = 0;
  u8 lzp_hash_bits = 0;
  u8 lzp_min_length = 0;
  u8 lzp_escape = 0;
};

// Little-endian 32-bit numbers of the block format.
void StoreU32(u8* p, u32 v);
u32 LoadU32(const u8* p);

// Writes `h` and both checksums into block[0..27]; the payload must already
// follow the header (block_size bytes in all).
void WriteHeader(const BlockHeader& h, u8* block);

// Recomputes both checksums of a block in place from its current bytes,
// trusting the block size it holds only when it fits in `size`.
void StampChecksums(u8* block, u64 size);

// The entropy stage recorded in a block whose first `size` bytes are at
// `block` (its header is enough), or -1 when they hold no header whose
// checksum matches and whose stage is 0, 1 or 2.
int HeaderStage(const u8* block, u64 size);

// Reads the header of the `size` bytes at `block`: false unless the header
// checksum matches, the block size equals `size`, the payload checksum
// matches and the fields are consistent (sizes, stage, LZP parameters).
bool ReadHeader(const u8* block, u64 size, BlockHeader& h);

}  // namespace mkav::bsc
