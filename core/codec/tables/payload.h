// The tables codec's payload layout, shared by its encoder and decoder:
// mode byte, flags, header bytes, counts, then one item per byte column and
// per token string (followed by its bit string when there is one). An item is
// a method byte, the raw size and, for the coded methods, the stored size.
#pragma once

#include "core/common/types.h"

namespace mkav::tables {

constexpr u8 kModeColumns = 1;
constexpr u8 kFlagHeader = 1;          // the blob is an index body
constexpr u8 kFlagComponentNames = 2;  // names by path components

enum Method : int {
  kMethodRaw = 0,
  kMethodRans0 = 1,
  kMethodRans1 = 2,
  kMethodBsc = 3,
  kMethodRun = 4,
  kMethodZstd = 5,
};

// Methods whose item carries a stored size.
constexpr bool HasStoredSize(int method) {
  return method == kMethodRans0 || method == kMethodRans1 || method == kMethodBsc ||
         method == kMethodZstd;
}

}  // namespace mkav::tables
