#include "core/codec/bsc/lzp.h"

#include <cstring>
#include <vector>

#include "core/codec/bsc/histogram.h"

namespace mkav::bsc {

namespace {

constexpr u64 kContext = 4;
constexpr u64 kPrefetchAhead = 24;

// The table slot of the 4 bytes before a position, read as a little-endian
// number.
u32 Hash(u32 context) { return (context * 0x9E3779B1u) >> (32 - kLzpHashBits); }

u32 Load32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

u32 Slot(const u8* context_end) { return Hash(Load32(context_end - kContext)); }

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

// Copies a match of `length` bytes from `from` to `to` (from < to) within
// the bytes written so far. The source may overlap the bytes being written:
// 8 at a time only where it lies at least 8 bytes back, so that every chunk
// reads bytes already final.
void CopyMatch(u8* to, const u8* from, u64 length) {
  u64 k = 0;
  if (to - from >= 8) {
    for (; k + 8 <= length; k += 8) std::memcpy(to + k, from + k, 8);
  }
  for (; k < length; ++k) to[k] = from[k];
}

}  // namespace

u8 LeastFrequentByte(const u8* data, u64 n) {
  u64 count[256];
  CountBytes(data, n, count);
  int best = 0;
  u64 best_count = ~u64{0};
  for (int c = 0; c < 256; ++c) {
    if (count[c] < best_count) best = c, best_count = count[c];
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
  // The context rolls along in a register: read back from `out`, it would
  // span the last four byte stores, a read that must wait for all of them.
  u32 context = Load32(in);
  u64 r = kContext;
  u64 o = kContext;
  while (o < out_size) {
    if (r >= in_size) return false;
    const u32 slot = Hash(context);
    const u64 candidate = table[slot];
    table[slot] = static_cast<u32>(o);
    const u8 b = in[r++];
    if (candidate == 0 || b != escape) {
      out[o++] = b;
      context = context >> 8 | u32{b} << 24;
      continue;
    }
    if (r >= in_size) return false;
    u64 v = in[r++];
    if (v == 0) {
      out[o++] = escape;
      context = context >> 8 | u32{escape} << 24;
      continue;
    }
    for (u64 last = v; last == 255;) {
      if (r >= in_size || v > out_size) return false;
      last = in[r++];
      v += last;
    }
    const u64 length = v + static_cast<u64>(min_length) - 1;
    if (length > out_size - o) return false;
    CopyMatch(out + o, out + candidate, length);
    o += length;
    context = Load32(out + o - kContext);
  }
  return r == in_size;
}

}  // namespace mkav::bsc
