// The zstd codec (id 8) over libzstd: "zstd-1" to "zstd-19".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/codec/codec.h"

namespace mkav {

// An owned codec for "zstd-" followed by one or two digits of value 1 to 19
// ("zstd-05" is level 5); null for any other name.
std::unique_ptr<Codec> MakeZstdCodec(const std::string& name);

// A zstd frame of data[0..size) at `level` (1 to 19) appended to `out`, as
// the zstd codec decodes it, when the frame takes at most `most` bytes: its
// room is taken as it is written, so that a frame far smaller than its input
// holds little beside it. False, with `out` as it was, when the frame would
// be larger or coding fails. Not the codec's own frame byte for byte.
bool ZstdEncodeWithin(const u8* data, u64 size, int level, u64 most, std::vector<u8>* out);

// The window log a block of `size` bytes is coded with: 18 up to 256 KiB,
// one more for every doubling, 27 above 64 MiB.
int ZstdWindowLog(u64 size);

}  // namespace mkav
