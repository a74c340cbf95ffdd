// The block-sorting codec (id 1): "bsc-e0", "bsc-e1" and "bsc-e2" select the
// fast, static and adaptive entropy stage of the block-sorting coder. One
// shared decoder decodes the blocks of all three.
#pragma once

#include <memory>
#include <string>

#include "core/codec/codec.h"

namespace mkav {

// An owned codec for exactly "bsc-e0", "bsc-e1" or "bsc-e2"; null otherwise.
std::unique_ptr<Codec> MakeBscCodec(const std::string& name);

}  // namespace mkav
