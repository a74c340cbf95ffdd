// Field tiling of a fixed binary run in tuple records: the run is cut into
// integer fields of 1, 2, 4 or 8 bytes and binary32 or binary64 floats by
// the cheapest path through per-offset field prices, each price the
// estimated bits of the field's column (plain, delta or dictionary coded).
#pragma once

#include "coders/mathcodec/regions/tuple_program.h"

namespace mc::m2 {

// One numeric field of a run: `flag` 0 integer, 2 float.
using DFld = DSeg::BinField;

// A possible field and its price in estimated bits.
struct TileCand {
  u64 off = 0;
  int type = 0;
  int width = 0;
  double cost = 0;
};

// Whether a float column of 4- or 8-byte patterns is worth a float field:
// 99 % of the values finite and, beyond 24 distinct sign-and-exponent
// patterns, 90 % of the rows in the 24 most common.
bool tile_float_ok(const mcvec<i64>& col, int width);

// Every field at every offset of the run that fits and passes the float
// test, priced, in order of offset and then integer 1, 2, 4, 8, float 4, 8.
mcvec<TileCand> tile_candidates(const mcvec<const u8*>& rows, u64 n);

// The cheapest cover of [0, n) by the candidates (which must hold a 1-byte
// field at every offset); equal totals go to the way into a position found
// first.
mcvec<DFld> tile_path(const mcvec<TileCand>& cands, u64 n);

// The fields covering [0, n) without gaps, in increasing offset, for the
// runs that start at `rows` (every row holds n bytes). Equal total costs go
// to the path whose last field starts first, then to the earlier of integer
// 1, 2, 4, 8 and float 4, 8.
mcvec<DFld> tile_binary(const mcvec<const u8*>& rows, u64 n);

}  // namespace mc::m2
