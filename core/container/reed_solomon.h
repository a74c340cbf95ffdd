// A systematic Reed-Solomon erasure code over GF(2^16) with O(n log n)
// encoding and decoding: the additive FFT in the novel polynomial basis of
// Lin, Chung and Han over a Cantor basis. Shards are byte buffers of equal
// size; any `parity_count` of the data and parity shards may be lost and the
// lost data shards recomputed from the rest.
//
// Calling shape: `Init` once; ask for the work-buffer count; `Encode` (the
// parity comes out in the first work buffers); `Decode` with null pointers
// for lost shards (a recomputed data shard i comes out in work buffer i).
// Every buffer is `shard_bytes` long and should start on a 64-byte boundary.
// Both coding calls split the shards into column slices coded on up to
// `threads` threads (the caller's among them); the bytes that come out do
// not depend on the thread count.
// Within each 64 bytes, bytes k and 32 + k hold the low and high byte of one
// field element; the code is fixed by that mapping and the field
// (x^16 + x^5 + x^3 + x^2 + 1, Cantor basis from 1).
#pragma once

#include "core/common/types.h"

namespace mkav::rs {

enum Result : int {
  kSuccess = 0,
  kNeedMoreData = 1,    // more shards lost than parity shards survive
  kInvalidSize = 2,     // shard_bytes is 0 or not a multiple of 64
  kInvalidCounts = 3,   // counts out of range, or too few work buffers
  kInvalidInput = 4,    // a null pointer where a buffer is required
  kNotInitialised = 5,  // Init has not succeeded
};

// Builds the field and multiplication tables once per process (thread-safe;
// later calls return the first result). False when this processor cannot
// run the code (no AVX2).
bool Init();

// Valid counts: data_count >= 1, 1 <= parity_count <= data_count, and the
// transform over the padded shard set fits 65536 points (always true for
// data_count <= 16384). The work counts are 0 for invalid counts.
u64 EncodeWorkCount(u64 data_count, u64 parity_count);
u64 DecodeWorkCount(u64 data_count, u64 parity_count);

// Computes the `parity_count` parity shards of `data` (data_count pointers)
// into work[0 .. parity_count).
Result Encode(u64 shard_bytes, u64 data_count, u64 parity_count, u64 work_count,
              const void* const* data, void* const* work, int threads = 1);

// Recomputes every lost data shard (data[i] null) into work[i] from the
// surviving data and parity shards (parity[j] null when lost). Surviving
// shards must be exactly as encoded. kNeedMoreData when the lost data shards
// outnumber the surviving parity shards; nothing lost is kSuccess.
Result Decode(u64 shard_bytes, u64 data_count, u64 parity_count, u64 work_count,
              const void* const* data, const void* const* parity, void* const* work,
              int threads = 1);

}  // namespace mkav::rs
