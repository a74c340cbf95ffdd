// External stream routing: after the plain container is packed, which large
// streams leave it for the block-sorting block or the context-mixing block,
// and in which byte form. Candidates are tried largest first on samples
// within per-block trial budgets; a stream moves only when its estimated
// external cost is at least 5 % below its cost in the container.
#pragma once

#include <string>

#include "coders/mathcodec/stream/container_writer.h"
#include "coders/mathcodec/stream/options.h"
#include "core/codec/codec.h"

namespace mc {

// The routes of `streams` (one per stream, starting as {-1, 0, 1}) from
// their container costs `sizes` (1/65536 bits), their text flags, the block
// size and the switches; the exhaustive mode's trial log goes to `log`.
void Route(const m2::Streams& streams, const mcvec<u64>& sizes, const mcvec<u8>& text,
           u64 block_size, const mkav::mathcodec::EncodeOptions& options, std::string* log,
           mcvec<tv::ExtRoute>& routes);

// The shared "bsc-e0" (screening) and "kavcm-max" codecs, made on first use.
const mkav::Codec* QuickCoder();
const mkav::Codec* KavcmMaxCoder();

}  // namespace mc
