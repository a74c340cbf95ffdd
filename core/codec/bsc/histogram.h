// Byte histograms of the block-sorting stages.
#pragma once

#include "core/common/types.h"

namespace mkav::bsc {

// Sets counts[c] to the number of bytes c in data[0..n). Four tables are
// counted side by side, so that runs of one byte do not queue on one counter.
template <class Count>
void CountBytes(const u8* data, u64 n, Count (&counts)[256]) {
  Count part[4][256] = {};
  u64 i = 0;
  for (; i + 4 <= n; i += 4) {
    ++part[0][data[i]];
    ++part[1][data[i + 1]];
    ++part[2][data[i + 2]];
    ++part[3][data[i + 3]];
  }
  for (; i < n; ++i) ++part[0][data[i]];
  for (int c = 0; c < 256; ++c) counts[c] = part[0][c] + part[1][c] + part[2][c] + part[3][c];
}

}  // namespace mkav::bsc
