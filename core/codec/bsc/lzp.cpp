#include "core/codec/bsc/lzp.h"

#include <cstring>
#include <vector>

namespace mkav::bsc {

namespace {

constexpr u64 kContext = 4;
constexpr u64 kPrefetchAhead = 24;

u32 Slot(const u8* context_end) {
  u32 context;
  std::memcpy(&context, context_end - kContext, kContext);
  return (context * 0x9E3779B1u) >> (32 - kLzpHashBits);
}

u64 Load64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the common prefix of a[0..) and b[0..), at most `limit`.
u64 MatchLength(const u8* a, const u8* b, u64 limit) {
  u64 n = 0;
  while (n + 8 <= limit) {
    u64 x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<u64>(__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

u8 LeastFrequentByte(const u8* data, u64 n) {
  // Four tables, so that runs of one byte do not queue on one counter.
  u64 count[4][256] = {};
  u64 i = 0;
  for (; i + 4 <= n; i += 4) {
    ++count[0][data[i]];
    ++count[1][data[i + 1]];
    ++count[2][data[i + 2]];
    ++count[3][data[i + 3]];
  }
  for (; i < n; ++i) ++count[0][data[i]];
  int best = 0;
  u64 best_count = ~u64{0};
  for (int c = 0; c < 256; ++c) {
    const u64 total = count[0][c] + count[1][c] + count[2][c] + count[3][c];
    if (total < best_count) best = c, best_count = total;
  }
  return static_cast<u8>(best);
}

u64 LzpEncode(const u8* data, u64 n, u8 escape, int min_length, u8* out) {
  if (n <= kContext) return 0;
  std::vector<u32> table(u64{1} << kLzpHashBits, 0);
  std::memcpy(out, data, kContext);
  u64 o = kContext;
  u64 i = kContext;
  // Each step writes at most 2 bytes; stop while that still fits before n.
  while (i < n && o + 2 < n) {
    // The candidate's bytes are a cache miss: fetch those of a position a
    // few steps on (a stale table entry costs nothing but the hint).
    if (i + kPrefetchAhead < n) __builtin_prefetch(data + table[Slot(data + i + kPrefetchAhead)]);
    const u32 slot = Slot(data + i);
    const u64 candidate = table[slot];
    table[slot] = static_cast<u32>(i);
    if (candidate == 0) {
      out[o++] = data[i++];
      continue;
    }
    // A match shorter than 8 bytes never reaches min_length: most
    // candidates are settled by one comparison.
    const u64 length = i + 8 <= n && Load64(data + candidate) != Load64(data + i)
                           ? 0
                           : MatchLength(data + candidate, data + i, n - i);
    if (length >= static_cast<u64>(min_length)) {
      out[o++] = escape;
      u64 v = length - static_cast<u64>(min_length) + 1;
      for (; v >= 255 && o < n; v -= 255) out[o++] = 255;
      if (o >= n) return 0;
      out[o++] = static_cast<u8>(v);
      i += length;
      continue;
    }
    out[o++] = data[i];
    if (data[i++] == escape) out[o++] = 0;
  }
  return i == n && o < n ? o : 0;
}

bool LzpDecode(const u8* in, u64 in_size, u8 escape, int min_length, u8* out,
               u64 out_size) {
  if (in_size < kContext || out_size < kContext) return false;
  std::vector<u32> table(u64{1} << kLzpHashBits, 0);
  std::memcpy(out, in, kContext);
  u64 r = kContext;
  u64 o = kContext;
  while (o < out_size) {
    if (r >= in_size) return false;
    const u32 slot = Slot(out + o);
    const u64 candidate = table[slot];
    table[slot] = static_cast<u32>(o);
    const u8 b = in[r++];
    if (candidate == 0 || b != escape) {
      out[o++] = b;
      continue;
    }
    if (r >= in_size) return false;
    u64 v = in[r++];
    if (v == 0) {
      out[o++] = escape;
      continue;
    }
    for (u64 last = v; last == 255;) {
      if (r >= in_size || v > out_size) return false;
      last = in[r++];
      v += last;
    }
    const u64 length = v + static_cast<u64>(min_length) - 1;
    if (length > out_size - o) return false;
    // Byte by byte: the source may overlap the bytes being written.
    for (u64 k = 0; k < length; ++k) out[o + k] = out[candidate + k];
    o += length;
  }
  return r == in_size;
}

}  // namespace mkav::bsc
