// Filter ids: one byte per stream naming the reversible filter its bytes went
// through before coding. The id in the stream table is the only record of it.
#pragma once

#include "core/common/types.h"

namespace mkav {

enum FilterId : u8 {
  kFilterNone = 0,
  kFilterX86 = 1,
  kFilterX64 = 2,
  kFilterDotnet = 3,
  kFilterArm64 = 4,
  kFilterArmThumb = 5,
  kFilterArm = 6,
  kFilterWav = 7,
  kFilterBmp = 8,
  kFilterFloat = 9,
  kFilterUtf16 = 10,
  kFilterRiscv = 11,
  kFilterXlsx = 12,       // whole-file worksheet filter
  kFilterJpeg = 13,       // whole-file JPEG filter
  kFilterX64Unwind = 14,  // per file: unwind data, then x64
};

constexpr u8 kLastFilterId = kFilterX64Unwind;

// Display name of a filter id ("none", "x86", ...); "unknown" above 14.
const char* FilterName(u8 id);

}  // namespace mkav
