// Column planning of a discovered table: how every slot of the table frame
// is coded (stage pipeline, context keys, token mode), chosen on the row
// sample with effort spent by each column's share of the estimated cost,
// predictions from the columns a column depends on, and the plan of a
// structurally alike column reused where it stays cheap.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "coders/mathcodec/regions/table.h"
#include "coders/mathcodec/search/sandbox.h"
#include "coders/mathcodec/table_discovery/column_dependencies.h"

namespace mc::m2::dtx {

// The identity of a table row where a dependency candidate has no row.
inline constexpr u64 KR_ABSENT = 0x8000000000000000;

// Plans worth reusing, by family signature (a single-slot column's format
// settings and template literals): the class planned first and the ratio
// of its planned cost to its estimate. The calling thread's, made on first
// use and freed by the reset; table planning empties it when it starts.
using FamTable = std::map<std::string, std::pair<int, double>>;
extern thread_local FamTable* g_fam_p;

// A column that may predict another: its ids, sampled ids (`fd`), whether
// it is a text slot, and the order-0 entropy in bits of its sampled ids.
struct DepCand {
  FDSlot fd;
  bool text = false;
  double h0 = 0;
};

// What the key-rank candidates and the transplant read of a planning run:
// the sandbox (its frame and decoder), the dependency candidates, per class
// and slot the dependency list (a candidate index names one key, -1 and two
// indices a pair) and whether the slot is planned.
struct TabPlan {
  Sand& sb;
  mcvec<DepCand> cands;
  mcvec<mcvec<mcvec<int>>> deps;
  mcvec<mcvec<u8>> usable;
};

// The key-rank stages (type 28, 16 ranks, `flag` as its id switch) of slot
// (cls, slot) from its dependency list: one per entry whose predictors are
// planned and are no plain text slots (token mode 3 is not plain).
mcvec<tv::TStage> rank_cands(const TabPlan& tp, int cls, int slot, bool flag);

// Transplants the pipeline of slot 0 of class `src` onto `col`, a column of
// class `dst`: the stages up to the first context split, own-class keys
// moved to dst, keys onto `src`'s rows from other column classes moved by
// the distance between the classes (`offset`, when not 0, replacing the
// first distance), bucket stages refitted. True when at least one such
// key moved and every key could; `out` holds the stages copied so far.
bool reuse_pipe(const TabPlan& tp, const mcvec<i64>& col, int src, int dst, int offset, mcvec<tv::TStage>& out);

// A planner's fingerprint of a column, telling identical columns apart
// from others without comparing them.
u64 col_fingerprint(const mcvec<i64>& col);

// Effort tiers of the column classes from their estimates `est`: `order`
// gets the indices by falling estimate (stable), `tier` per index 0 for
// the cheapest classes up to 2 % of the total, 1 up to 10 %, else 2.
void effort_tiers(const mcvec<double>& est, mcvec<u64>& order, mcvec<int>& tier);

// Context candidates of slot s in the first classes: up to four planned
// slots just below it, then up to two below it with its fingerprint, by
// slot.
mcvec<int> first_ctx(u64 s, const mcvec<u8>& planned, const mcvec<u64>& prints);

// The dependency list of candidate t: the keys that predict it best, by
// `fd_est` over the candidates planned before it (`rank`: a class's place
// in the planning order; `tier`: its effort tier; both per frame class).
mcvec<int> dep_list(const mcvec<DepCand>& cands, u64 t, const mcvec<u64>& rank, const mcvec<int>& tier);

// Plans every slot of the frame of `tf` (delimiter, quote, line flags,
// column count and the column templates set) over `parsed`, the parse of
// the row sample under that frame. Costs measured on the sample are scaled
// to the table by data_len / sample_len. Returns the sandbox whose frame
// holds the plans (class and slot decoding orders still unset). The
// thread's planning settings hold the table values only for the call and
// are restored on every exit; exceptions of the planners pass through.
std::unique_ptr<Sand> plan_table(const TF& tf, const TParsed& parsed, u64 sample_len, u64 data_len, bool debug);

}  // namespace mc::m2::dtx
