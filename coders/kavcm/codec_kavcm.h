// Registry entry point of the context-mixing codec (id 7): "kavcm-bal" and
// "kavcm-max" with an optional level 0..11 (default 6). Its decoder reads the
// model set and level from each block's record.
#pragma once

#include <memory>
#include <string>

#include "core/codec/codec.h"

namespace mkav {

// An owned codec for a name beginning with "kavcm-", or null when the name is
// not one of this coder's names.
std::unique_ptr<Codec> MakeKavcmCodec(const std::string& name);

}  // namespace mkav
