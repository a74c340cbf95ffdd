// Entry points of the structured-data math codec (codec id 11).
#pragma once

#include "core/common/types.h"

namespace mkav::mathcodec {

// Working memory a decode of a block of `raw` bytes may need: 12 bytes per
// block byte plus 32 MiB.
constexpr u64 DecodeMemory(u64 raw) { return 12 * raw + 33554432; }

}  // namespace mkav::mathcodec
