// The encoder's cancel flag: looked at between the stages of a block and
// every kCancelStride bytes inside the entropy stage, so that a cancel stops
// even a large block promptly. Null means the call cannot be cancelled. At
// the same places the encoder reports its progress, so that a large block's
// coding shows as it goes.
#pragma once

#include <algorithm>
#include <atomic>

#include "core/codec/codec.h"
#include "core/common/types.h"

namespace mkav::bsc {

constexpr u64 kCancelStride = u64{1} << 18;

inline bool CancelSet(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// A stage's part of its block's progress: `bytes` of the block, reported
// through `progress` (the coding call's; may be null) as the stage's work
// goes, at its passes and where it looks at the cancel flag; never more.
struct ProgressShare {
  Progress* progress = nullptr;
  u64 bytes = 0;
  u64 reported = 0;

  // The stage has done `done` of its `of` units of work.
  void Reached(u64 done, u64 of) {
    if (progress == nullptr || of == 0) return;
    const double part = static_cast<double>(std::min(done, of)) / static_cast<double>(of);
    const u64 due = static_cast<u64>(static_cast<double>(bytes) * part);
    if (due <= reported) return;
    progress->Add(due - reported);
    reported = due;
  }
};

}  // namespace mkav::bsc
