/*
 * Lays out block headers at fixed byte offsets and validates them when read back. Writing ends by
 * stamping two checksums, payload first, because the header's own checksum also covers the stored
 * payload checksum. Reading goes the other way: header checksum, then field rules, then the
 * payload checksum.
 */
#include "core/codec/bsc/block_format.h"

#include "core/codec/bsc/lzp.h"
#include "core/common/crc32c.h"

namespace mkav::bsc {

namespace {

bool FieldsConsistent(const BlockHeader& h) {
  if (h.stage > 2 || h.data_size == 0 || h.sorted_size == 0) return false;
  if (h.primary_index == 0 || h.primary_index > h.sorted_size) return false;
  if (h.lzp_hash_bits == 0) {
    return h.lzp_min_length == 0 && h.lzp_escape == 0 && h.sorted_size == h.data_size;
  }
  // With LZP the sorted size must be strictly smaller, and any escape byte passes.
  return h.lzp_hash_bits == kLzpHashBits && h.lzp_min_length == LzpMinLength(h.stage) &&
         h.sorted_size < h.data_size;
}

bool HeaderChecksumMatches(const u8* block, u64 size) {
  // The size test comes first so that input shorter than a header is not read.
  return size >= kHeaderSize && LoadU32(block + 24) == Crc32c(block, 24);
}

}  // namespace

void StoreU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

u32 LoadU32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 |
         static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24;
}

void WriteHeader(const BlockHeader& h, u8* block) {
  StoreU32(block + 0, h.block_size);
  StoreU32(block + 4, h.data_size);
  StoreU32(block + 8, h.sorted_size);
  StoreU32(block + 12, h.primary_index);
  block[16] = h.stage;
  block[17] = h.lzp_hash_bits;
  block[18] = h.lzp_min_length;
  block[19] = h.lzp_escape;
  StampChecksums(block, h.block_size);
}

void StampChecksums(u8* block, u64 size) {
  if (size < kHeaderSize) return;
  const u64 stored = LoadU32(block);
  // With size 80, a stored 100 or 20 falls back to 80, while a stored 60 limits the payload
  // checksum to bytes 28 to 59.
  const u64 end = stored >= kHeaderSize && stored <= size ? stored : size;
  StoreU32(block + 20, Crc32c(block + kHeaderSize, end - kHeaderSize));
  StoreU32(block + 24, Crc32c(block, 24));
}

int HeaderStage(const u8* block, u64 size) {
  return HeaderChecksumMatches(block, size) && block[16] <= 2 ? block[16] : -1;
}

bool ReadHeader(const u8* block, u64 size, BlockHeader& h) {
  if (!HeaderChecksumMatches(block, size)) return false;
  h.block_size = LoadU32(block + 0);
  h.data_size = LoadU32(block + 4);
  h.sorted_size = LoadU32(block + 8);
  h.primary_index = LoadU32(block + 12);
  h.stage = block[16];
  h.lzp_hash_bits = block[17];
  h.lzp_min_length = block[18];
  h.lzp_escape = block[19];
  // `h` is already overwritten when this fails, so its fields count only after a true result.
  if (h.block_size != size || !FieldsConsistent(h)) return false;
  return LoadU32(block + 20) == Crc32c(block + kHeaderSize, size - kHeaderSize);
}

}  // namespace mkav::bsc
