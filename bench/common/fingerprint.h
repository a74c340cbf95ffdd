// FNV-1a of a byte range: benches print it beside their figures, so that two
// builds which code alike show the same value.
#pragma once

#include "core/common/types.h"

inline unsigned long long Fingerprint(const mkav::u8* p, mkav::u64 n) {
  unsigned long long h = 0xCBF29CE484222325ull;
  for (mkav::u64 i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}
