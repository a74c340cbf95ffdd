// Registry entry point of the block compressor for executable code (id 5):
// "kavbin-f", "kavbin-b" and "kavbin-m", which differ only in the profile
// they plan with (block size and model size). Every stream carries what its
// decoder needs, so one decoder reads them all.
#pragma once

#include <memory>
#include <string>

#include "core/codec/codec.h"

namespace mkav {

// An owned codec for a name of eight characters ending in 'f', 'b' or 'm'
// (the registry passes only names beginning with "kavbin-"), else null.
std::unique_ptr<Codec> MakeKavbinCodec(const std::string& name);

}  // namespace mkav
