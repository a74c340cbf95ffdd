// The MC2 container writer: a program and its integer streams become the
// container `tv::Src` reads. Every stream gets the cheapest plan (a fresh one
// from `tv::best_plan`, or a recent stream's plan where reusing it is
// cheaper), streams the caller routes go to one of the two external blocks,
// and all symbols are coded with one 8-way interleaved rANS coder.
#pragma once

#include <array>
#include <vector>

#include "coders/mathcodec/stream/program.h"

namespace mc {

namespace tv {

// Where a stream goes instead of the container: coder -1 none, 0 the
// block-sorting block, 1 the context-mixing block; in form 0..4 of
// `ext_serialize` with `width` bytes a value for forms 2 to 4.
struct ExtRoute {
  i32 coder = -1;
  i32 form = 0;
  i32 width = 1;
};

// The raw external blocks, indexed by coder (and by payload slot).
using ExtBlocks = std::array<std::vector<u8>, 2>;

// The container of a program's bytes and its streams for a block of
// `raw_size` bytes. With `routes` (one per stream; `ext` must then be given)
// routed streams are appended to `ext`. With `sizes` every stream's cost in
// 1/65536 bits is returned (0 for routed streams). Any stream can be written;
// index errors and exhausted memory propagate.
mcvec<u8> pack_vec(const mcvec<u8>& program, const m2::Streams& streams, u64 raw_size,
                   const mcvec<ExtRoute>* routes, ExtBlocks* ext, mcvec<u64>* sizes);

}  // namespace tv

namespace m2 {

// pack_vec of the program's "MCP2" bytes, for a block of the regions' total
// length.
mcvec<u8> pack2(const Prog& prog, const Streams& streams, const mcvec<tv::ExtRoute>* routes,
                tv::ExtBlocks* ext, mcvec<u64>* sizes);

}  // namespace m2
}  // namespace mc
