// Deflate reproduction: a deflate stream found in a file is stored as its
// inflated content plus the zlib settings that produced it, and is made again
// byte for byte at extraction by deflating the content with those settings.
// The call sequence (all input at once, Z_NO_FLUSH until it is consumed, then
// Z_FINISH, a fixed output space per call) is part of the contract: the search
// and the replay both use it, so a stream the search matched replays exactly.
#pragma once

#include <functional>

#include "core/codec/types.h"
#include "core/filters/deflate_stream.h"

namespace mkav {

// Largest content either direction accepts (1 GiB).
constexpr u64 kMaxDeflateContent = u64{1} << 30;

// Receives produced bytes in order; false asks the producer to stop.
using DeflateSink = std::function<bool(const u8* bytes, u64 count)>;

// Deflates `size` bytes of `content` with `params` (raw when params.zlib is
// false; default strategy), handing every produced chunk of at most `chunk`
// bytes to `sink` in order. True when the stream was finished and the sink
// accepted every chunk; false for a content over kMaxDeflateContent, a
// `chunk` of 0 or over kMaxDeflateContent, settings zlib refuses, a zlib
// error, or a refusing sink.
bool Deflate(const u8* content, u64 size, const DeflateParams& params,
             const DeflateSink& sink, u64 chunk);

// Deflate() with 65536-byte chunks: the replay of a matched stream.
bool Redeflate(const u8* content, u64 size, const DeflateParams& params,
               const DeflateSink& sink);

}  // namespace mkav
