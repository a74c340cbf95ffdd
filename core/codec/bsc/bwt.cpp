#include "core/codec/bsc/bwt.h"

#include "core/codec/bsc/big_buffer.h"
#include "core/codec/bsc/histogram.h"
#include "core/codec/bsc/induced_sort.h"

namespace mkav::bsc {

namespace {

// Length of each chain's stretch but the last (which may be shorter).
u32 StretchLength(u32 n, u32 chains) { return (n + chains - 1) / chains; }

constexpr u32 kPackedRows = u32{1} << 24;

}  // namespace

u32 ChainCount(u32 n) {
  const u32 c = n >> 16;
  return c < 1 ? 1 : (c > kMaxChains ? kMaxChains : c);
}

bool ForwardBwt(u8* data, u32 n, u32* starts, const std::atomic<bool>* cancel,
                ProgressShare* share) {
  BigBuffer<u32> work(n);
  return work.data() &&
         InducedBwt(data, n, StretchLength(n, ChainCount(n)), starts, work.data(), cancel, share);
}

// All chains step together; each must end where the next one starts and the
// last at the marker's row 0. A row 0 met earlier means damage. step(row, at)
// stores the row's symbol at `at` and returns the next row.
template <class Step>
bool WalkChains(u32 n, const u32* starts, u8* out, Step step) {
  const u32 chains = ChainCount(n);
  const u32 stretch = StretchLength(n, chains);
  const u32 last_length = n - (chains - 1) * stretch;
  u32 row[kMaxChains];
  for (u32 c = 0; c < chains; ++c) row[c] = starts[c];
  for (u32 s = 0; s < stretch; ++s) {
    const u32 active = s < last_length ? chains : chains - 1;
    for (u32 c = 0; c < active; ++c) {
      if (row[c] == 0) return false;
      row[c] = step(row[c], out + c * stretch + s);
    }
  }
  for (u32 c = 0; c + 1 < chains; ++c) {
    if (row[c] != starts[c + 1]) return false;
  }
  return row[chains - 1] == 0;
}

// Row r of the full output column is bwt[r] below the primary row and
// bwt[r - 1] above it; the primary row holds the end marker.
bool InverseBwt(const u8* bwt, u32 n, const u32* starts, u8* out) {
  const u32 chains = ChainCount(n);
  for (u32 c = 0; c < chains; ++c) {
    if (starts[c] == 0 || starts[c] > n) return false;
  }
  const u32 primary = starts[0];
  BigBuffer<u32> next_buffer(n);
  u32* next = next_buffer.data();
  if (!next) return false;

  // start[c]: first row whose suffix begins with c (row 0 is the marker's).
  u32 start[257];
  {
    u32 count[256];
    CountBytes(bwt, n, count);
    start[0] = 1;
    for (int c = 0; c < 256; ++c) start[c + 1] = start[c] + count[c];
  }
  // next[q - 1] = row of the suffix after row q's, for rows q = 1..n. Below
  // kPackedRows rows the top byte holds row q's own symbol as well: a step
  // then takes one load instead of a load and a search.
  const bool packed = n < kPackedRows;
  {
    u32 fill[256];
    for (int c = 0; c < 256; ++c) fill[c] = start[c] - 1;
    auto put = [&](u32 i, u32 row) {
      const u32 c = bwt[i];
      next[fill[c]++] = packed ? row | c << 24 : row;
    };
    for (u32 i = 0; i < primary; ++i) put(i, i);
    for (u32 i = primary; i < n; ++i) put(i, i + 1);
  }
  if (packed) {
    return WalkChains(n, starts, out, [&](u32 row, u8* at) {
      const u32 e = next[row - 1];
      *at = static_cast<u8>(e >> 24);
      return e & (kPackedRows - 1);
    });
  }
  // Symbol of a row: a coarse table by the row's top bits, then a short scan.
  int shift = 0;
  while ((static_cast<u64>(n) >> shift) >= 65536) ++shift;
  u8 first[65536];
  for (u32 k = 0, c = 0; k <= (n >> shift); ++k) {
    const u64 row = static_cast<u64>(k) << shift;
    while (c < 255 && start[c + 1] <= row) ++c;
    first[k] = static_cast<u8>(c);
  }
  return WalkChains(n, starts, out, [&](u32 row, u8* at) {
    u32 c = first[row >> shift];
    while (start[c + 1] <= row) ++c;
    *at = static_cast<u8>(c);
    return next[row - 1];
  });
}

}  // namespace mkav::bsc
