// Registry entry point of the block compressor for executable code (id 5) for "kavbin-f", "kavbin-b" and "kavbin-m".
#pragma once

#include <memory>
#include <string>

#include "core/codec/codec.h"

namespace mkav {

// An owned codec for a name beginning with "kavbin-", or null when the name is
// not one of this coder's names.
std::unique_ptr<Codec> MakeKavbinCodec(const std::string& name);

}  // namespace mkav
