// The run view of a transformed block shared by the entropy stages: where a
// run of equal bytes ends, and the recency list that turns a run's symbol
// into its rank (its position, most recent first).
#pragma once

#include <immintrin.h>

#include <array>
#include <cstring>

#include "core/common/types.h"

namespace mkav::bsc {

// The bucket of a run's rank (1 to 255) that contexts of the next run take:
// 0 for rank 1, 1 for 2, 2 for 3-4, 3 for 5 and more. By table: a branch on
// the rank would be hard to predict.
inline constexpr std::array<u8, 256> kRankBuckets = [] {
  std::array<u8, 256> t{};
  for (u32 r = 1; r < 256; ++r) t[r] = static_cast<u8>(r <= 2 ? r - 1 : (r <= 4 ? 2 : 3));
  return t;
}();
inline u32 RankBucket(u32 rank) { return kRankBuckets[rank]; }

// The end of the run of equal bytes that starts at i (i < n), 8 at a time.
inline u64 RunEnd(const u8* block, u64 i, u64 n) {
  const u64 pattern = block[i] * 0x0101010101010101ull;
  u64 end = i + 1;
  while (end + 8 <= n) {
    u64 word;
    std::memcpy(&word, block + end, 8);
    if (word != pattern) return end + static_cast<u64>(__builtin_ctzll(word ^ pattern) >> 3);
    end += 8;
  }
  while (end < n && block[end] == block[i]) ++end;
  return end;
}

class RecencyList {
 public:
  RecencyList() {
    for (u32 i = 0; i < 256; ++i) slots_[i + 1] = static_cast<u8>(i);
  }

  u8 operator[](u32 rank) const { return slots_[rank + 1]; }

  // The rank of `sym`: the first 32 entries at once (the usual case), then
  // 64 at a time.
  u32 Position(u8 sym) const {
    const __m256i key = _mm256_set1_epi8(static_cast<char>(sym));
    const u32 near = Hits(key, 0);
    if (near != 0) return static_cast<u32>(__builtin_ctz(near));
    for (u32 at = 32; at < 224; at += 64) {
      const u64 hits = Hits(key, at) | u64{Hits(key, at + 32)} << 32;
      if (hits != 0) return at + static_cast<u32>(__builtin_ctzll(hits));
    }
    return 224 + static_cast<u32>(__builtin_ctz(Hits(key, 224)));
  }

  // Moves the symbol of rank r to the front: entries 1..r take the ones
  // before them, 32 at a time from the back so that none is read after it
  // has been overwritten. The symbol goes into the last (front) store rather
  // than a byte store of its own: reads of the first entries that spanned
  // both stores could not be served from them and would wait.
  void MoveToFront(u32 r) {
    const u8 sym = slots_[r + 1];
    const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                                           31);
    for (u32 at = r & ~31u;; at -= 32) {
      const u32 moving = r - at + 1 < 32 ? r - at + 1 : 32;
      const __m256i moved = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(moving)), index);
      __m256i shifted = Load(at);
      if (at == 0) shifted = _mm256_insert_epi8(shifted, static_cast<char>(sym), 0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(slots_ + at + 1),
                          _mm256_blendv_epi8(Load(at + 1), shifted, moved));
      if (at == 0) break;
    }
  }

 private:
  __m256i Load(u32 slot) const {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots_ + slot));
  }
  u32 Hits(__m256i key, u32 rank) const {
    return static_cast<u32>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Load(rank + 1), key)));
  }

  // The list in slots 1..256; slot 0 lets the shift read one entry before
  // the first.
  u8 slots_[257] = {};
};

}  // namespace mkav::bsc
