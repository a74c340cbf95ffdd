// The encoder's switches and the working memory an encode or a decode of one
// block may need: what the entry points take and what the stream layer and
// the region kinds size their buffers by.
#pragma once

#include "core/common/types.h"

namespace mkav::mathcodec {

// The encoder's switches, set by the codec name.
struct EncodeOptions {
  bool try_bsc = false;     // try routing large streams to a block-sorting block
  bool try_cm = false;      // try routing large streams to a context-mixing block
  bool text_to_cm = false;  // send sizeable text streams to "kavcm-max"
  bool exhaustive = false;  // try every stream and form, logging each trial
};

// Working memory an encode of `n` bytes may need: 24 bytes per input byte
// plus 64 MiB.
constexpr u64 EncodeMemory(u64 n) { return 24 * n + 67108864; }

// Working memory a decode of a block of `raw` bytes may need: 12 bytes per
// block byte plus 32 MiB.
constexpr u64 DecodeMemory(u64 raw) { return 12 * raw + 33554432; }

}  // namespace mkav::mathcodec
