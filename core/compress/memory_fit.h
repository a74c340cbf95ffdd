// A memory limit the user gives holds both ways: every block of the archive
// is coded within it, and decodes within it as extraction charges blocks, so
// that the archive extracts under the same limit. A stream keeps its codec
// with blocks cut no larger than fits; a codec whose own memory passes the
// limit gives way to a lower level of its coder (kavcm), a stream the math
// codec took over goes back to the codec it replaced, then to the codec a
// lower tier gives it, and a stream nothing fits is stored.
#pragma once

#include <vector>

#include "core/compress/codec_choice.h"
#include "core/compress/compress_plan.h"

namespace mkav {

// The most a block of n bytes of a stream coded with `coding.codec` is
// charged: while it is coded (BlockCost) and while it is decoded (PlanDecode)
// by that codec or by any that may code the block in its place (the
// alternative block codec, the codec a probe replaced, the store codec).
// `alternative` may be null.
u64 BlockCharge(i32 worker_count, u64 limit, const Codec* alternative, const StreamReport& report,
                const StreamCoding& coding, u64 n);

// What the blocks keep of a limit however much else is held beside them
// (parts, restores): the charge of one block of 1 MiB of text coded by the
// lowest tier's codec, so that what is held never leaves a stream stored
// that the lowest tier would code under the same limit.
u64 BlocksFloor();

// The least a block is charged under a `limit` the user gives: a stored
// block of the smallest size the fit cuts, with the room the run needs
// beside it (BlockWorkingMemory). A limit that does not hold it beside
// what else a run holds cannot be kept.
u64 SmallestBlockCharge(u64 limit);

// The smallest limit, from `limit` up, that holds `held` bytes beside the
// smallest block it charges (SmallestBlockCharge).
u64 LimitHolding(u64 held, u64 limit);

// Fits every stream's coding to `limit`: sets `coding[s].codec` (a codec made
// here is owned by `choices[s].candidates`), `block_cap`, `no_alternative`
// and `working_memory` (BlockWorkingMemory of the user's limit for a codec
// whose estimates are exact), so that every block StreamBlockSize cuts has a
// BlockCharge within `limit`. A stream keeps its codec while blocks of at
// least min(its size, 4 MiB) fit; otherwise lower kavcm levels, then the codec
// a probe replaced, then the codec each lower tier gives the stream (nearest
// first; not with an explicit codec), each with its lower levels, are tried
// in turn, the first with such blocks taken, else the one with the largest.
// The lower tiers' codecs are tried only when the tier's own fit no blocks of
// min(its size, 1 MiB); when none fits at all the stream is stored. A
// stored stream's blocks stay within an eighth of the user's limit
// (`settings.memory`). The stream keeps its filter. A grouped kavcm stream's
// `level` follows its codec's.
void FitToMemoryLimit(const Settings& settings, i32 worker_count, u64 limit,
                      const Codec* alternative, std::vector<StreamReport>* streams,
                      std::vector<StreamCoding>* coding, std::vector<StreamChoice>* choices);

}  // namespace mkav
