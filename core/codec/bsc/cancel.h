// The encoder's cancel flag: looked at between the stages of a block and
// every kCancelStride bytes inside the entropy stage, so that a cancel stops
// even a large block promptly. Null means the call cannot be cancelled.
#pragma once

#include <atomic>

#include "core/common/types.h"

namespace mkav::bsc {

constexpr u64 kCancelStride = u64{1} << 18;

inline bool CancelSet(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

}  // namespace mkav::bsc
