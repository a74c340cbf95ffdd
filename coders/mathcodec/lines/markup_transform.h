// The markup transform: a reversible rewrite that makes text suit the line
// model. Block join (mode 0) turns every line end inside a block of the
// most common block kind of pretty-printed markup or JSON-like text into a
// substitute byte, so that each block becomes one line; CR lines (mode 1)
// give every lone carriage return a line feed and mark every original line
// feed with the substitute byte. The substitute is a byte the region does
// not contain, so the rewrite undoes exactly.
#pragma once

#include "coders/mathcodec/numerics/basics.h"

namespace mc::m2 {
namespace dtx {

// True when a transform applies: `out` the transformed region, `subst` the
// substitute byte, `mode` 0 (block join) or 1 (CR lines). False leaves
// `subst` and `mode` alone; regions of at most 4095 bytes always give false.
bool markup_transform(const u8* p, u64 n, mcvec<u8>& out, int& subst, int& mode);

}  // namespace dtx

// Undoes the transform: with `mode` 1 every line feed of `text` is dropped,
// and every substitute byte becomes a line feed; exactly `n` bytes must come
// out ("nlmap: output overrun", "nlmap: output length mismatch").
void nlmap_restore(const mcvec<u8>& text, int subst, int mode, u8* out, u64 n);

}  // namespace mc::m2
