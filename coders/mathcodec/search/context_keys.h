// Context-key trials: whether splitting a slot's residual by the values of
// another column pays, and by which key. A split is one type-7 stage at the
// end of the pipeline listing (ascending) up to 32 key values that get a
// stream of their own; it is kept only when it saves more than 1 % of the
// unsplit cost. The screened form ranks many keys by an entropy estimate of
// magnitude classes first and tries only the best two in full.
#pragma once

#include <array>
#include <map>

#include "coders/mathcodec/search/sandbox.h"

namespace mc::m2::dtx {

// A key's context map: per row the rank (0..31) of its key value among the
// 32 most frequent values (ties: smaller first), or 32 for the rest; `ng`
// the number of contexts. `ok` false when the key has another length, or
// fewer than 2 or more than 4000 distinct values.
struct CtxGroups {
  mcvec<u8> ctx;
  u64 ng = 0;
  bool ok = false;
};

// The calling thread's context maps by key (kind and four numbers); a
// discovery clears it when it starts, since a map holds for one region.
using CtxGroupCache = std::map<std::array<int, 5>, CtxGroups>;
extern thread_local CtxGroupCache* g_ctxg_p;
CtxGroupCache& ctx_group_cache();

// Whether a split at price u replaces the best so far: it must beat `best`
// by more than 1 % of the unsplit price.
bool ctx_pays(double best, double unsplit, double u);

// `st` followed by a context split on the key, of `keys` in order, whose
// split saves most, when any saves more than 1 % of the unsplit cost. Each
// key's column comes from the sandbox's decoder; keys of another length,
// or with fewer than 2 or more than 4000 distinct values, are skipped.
mcvec<tv::TStage> try_ctx(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col,
                          const mcvec<tv::Key>& keys);

// The same result with at most the two keys of the largest positive
// screening saving tried in full; a residual of fewer than 16 values, or
// one the stages resized, is never split.
mcvec<tv::TStage> try_ctx_screened(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col,
                                   const mcvec<tv::Key>& keys);

// The cached context map of key k for n rows, rebuilt when missing or made
// for another row count.
const CtxGroups& ctx_groups(Sand& sb, const tv::Key& k, u64 n);

}  // namespace mc::m2::dtx
