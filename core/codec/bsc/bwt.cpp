#include "core/codec/bsc/bwt.h"

#include <divsufsort.h>

#include <cstring>

#include "core/codec/bsc/big_buffer.h"

namespace mkav::bsc {

namespace {

// Length of each chain's stretch but the last (which may be shorter).
u32 StretchLength(u32 n, u32 chains) { return (n + chains - 1) / chains; }

}  // namespace

u32 ChainCount(u32 n) {
  const u32 c = n >> 16;
  return c < 1 ? 1 : (c > kMaxChains ? kMaxChains : c);
}

bool ForwardBwt(u8* data, u32 n, u32* starts) {
  BigBuffer<saidx_t> sa_buffer(n);
  saidx_t* sa = sa_buffer.data();
  if (!sa || divsufsort(data, sa, static_cast<saidx_t>(n)) != 0) return false;
  const u32 stretch = StretchLength(n, ChainCount(n));
  // The output column goes into the suffix array's own memory as bytes: byte
  // k is written only after entry k / 4 <= k has been read.
  u8* column = reinterpret_cast<u8*>(sa);
  const u32 first = static_cast<u32>(sa[0]);
  column[0] = data[n - 1];
  u32 k = 1;
  for (u32 row = 1; row <= n; ++row) {
    const u32 suffix = row == 1 ? first : static_cast<u32>(sa[row - 1]);
    if (suffix % stretch == 0) starts[suffix / stretch] = row;
    if (suffix != 0) column[k++] = data[suffix - 1];
  }
  std::memcpy(data, column, n);
  return true;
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
    u32 count[256] = {};
    for (u32 i = 0; i < n; ++i) ++count[bwt[i]];
    start[0] = 1;
    for (int c = 0; c < 256; ++c) start[c + 1] = start[c] + count[c];
  }
  // next[q - 1] = row of the suffix after row q's, for rows q = 1..n.
  {
    u32 fill[256];
    for (int c = 0; c < 256; ++c) fill[c] = start[c] - 1;
    for (u32 i = 0; i < n; ++i) {
      const u32 row = i < primary ? i : i + 1;
      next[fill[bwt[i]]++] = row;
    }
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
  auto symbol = [&](u32 row) {
    u32 c = first[row >> shift];
    while (start[c + 1] <= row) ++c;
    return static_cast<u8>(c);
  };

  // All chains step together; each must end where the next one starts and
  // the last at the marker's row 0. A row 0 met earlier means damage.
  const u32 stretch = StretchLength(n, chains);
  const u32 last_length = n - (chains - 1) * stretch;
  u32 row[kMaxChains];
  for (u32 c = 0; c < chains; ++c) row[c] = starts[c];
  for (u32 s = 0; s < stretch; ++s) {
    const u32 active = s < last_length ? chains : chains - 1;
    for (u32 c = 0; c < active; ++c) {
      if (row[c] == 0) return false;
      out[c * stretch + s] = symbol(row[c]);
      row[c] = next[row[c] - 1];
    }
  }
  for (u32 c = 0; c + 1 < chains; ++c) {
    if (row[c] != starts[c + 1]) return false;
  }
  return row[chains - 1] == 0;
}

}  // namespace mkav::bsc
