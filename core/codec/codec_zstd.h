// The zstd codec (id 8) over libzstd: "zstd-1" to "zstd-19".
#pragma once

#include <memory>
#include <string>

#include "core/codec/codec.h"

namespace mkav {

// An owned codec for "zstd-" followed by one or two digits of value 1 to 19
// ("zstd-05" is level 5); null for any other name.
std::unique_ptr<Codec> MakeZstdCodec(const std::string& name);

// The window log a block of `size` bytes is coded with: 18 up to 256 KiB,
// one more for every doubling, 27 above 64 MiB.
int ZstdWindowLog(u64 size);

}  // namespace mkav
