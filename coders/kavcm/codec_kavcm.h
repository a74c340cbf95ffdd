// Registry entry point of the context-mixing codec (id 7) for "kavcm-bal", "kavcm-max" and "kavcm-super" with an optional level.
#pragma once

#include <memory>
#include <string>

#include "core/codec/codec.h"

namespace mkav {

// An owned codec for a name beginning with "kavcm-", or null when the name is
// not one of this coder's names.
std::unique_ptr<Codec> MakeKavcmCodec(const std::string& name);

}  // namespace mkav
