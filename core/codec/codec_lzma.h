// The LZMA2 codec (id 9) over liblzma's raw coder: "lzma-0" to "lzma-9".
// A block is one property byte followed by raw LZMA2 data.
#pragma once

#include <memory>
#include <string>

#include "core/codec/codec.h"

namespace mkav {

// An owned codec for "lzma-" followed by exactly one digit (the preset).
std::unique_ptr<Codec> MakeLzmaCodec(const std::string& name);

// The dictionary a block of `size` bytes is coded with: the smallest power of
// two of at least `size`, within 256 KiB and 128 MiB.
u64 LzmaDictionary(u64 size);

}  // namespace mkav
