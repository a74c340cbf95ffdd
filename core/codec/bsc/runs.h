// The run view of a transformed block shared by the entropy stages: where a
// run of equal bytes ends, and the recency list that turns a run's symbol
// into its rank (its position, most recent first).
#pragma once

#include <immintrin.h>

#include <cstring>

#include "core/codec/types.h"

namespace mkav::bsc {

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
    for (int i = 0; i < 256; ++i) order_[i] = static_cast<u8>(i);
  }

  u8 operator[](u32 rank) const { return order_[rank]; }

  // The rank of `sym`, found 32 entries at a time.
  u32 Position(u8 sym) const {
    const __m256i key = _mm256_set1_epi8(static_cast<char>(sym));
    for (u32 i = 0;; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(order_ + i));
      const u32 hits = static_cast<u32>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, key)));
      if (hits != 0) return i + static_cast<u32>(__builtin_ctz(hits));
    }
  }

  // Moves the symbol of rank r to the front; near the front (the usual
  // case) by one shuffle of the first 16 entries.
  void MoveToFront(u32 r) {
    const u8 sym = order_[r];
    if (r < 16) {
      const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(order_));
      const __m128i shifted = _mm_slli_si128(old, 1);
      const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
      const __m128i moved = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(r + 1)));
      const __m128i v = _mm_blendv_epi8(old, shifted, moved);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(order_), v);
    } else {
      std::memmove(order_ + 1, order_, r);
    }
    order_[0] = sym;
  }

 private:
  u8 order_[256];
};

}  // namespace mkav::bsc
