// Registry entry point of the structured-data codec (id 11) for "mathcodec", "mathcodec-b", "mathcodec-i" and "mathcodec-x".
#pragma once

#include <memory>
#include <string>

#include "core/codec/codec.h"

namespace mkav {

// An owned codec for a name beginning with "mathcodec", or null when the name is
// not one of this coder's names.
std::unique_ptr<Codec> MakeMathcodecCodec(const std::string& name);

}  // namespace mkav
