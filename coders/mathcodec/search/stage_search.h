// The stage search of one integer column: a greedy choice among delta,
// integer-grid and rational-grid stages, with a dictionary as a final
// option, each trial priced in estimated bits. Trials run in the thread's
// sandbox, a forward model over an empty frame whose key columns discovery
// fills when it tries keyed stages.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "coders/mathcodec/model/class_streams.h"
#include "coders/mathcodec/model/value_decoder.h"

namespace mc::m2 {

// The per-thread scratch of stage trials.
struct Sandbox {
  tv::Frame frame;
  tv::Hints hints;
  tv::Fwd fwd{frame, hints, nullptr};

  // Makes `col` the model's value column of class c, slot s, growing the
  // per-class and per-slot tables as needed.
  void ref(int c, int s, const mcvec<i64>& col);
};

// The calling thread's sandbox, made on first use and freed by the reset.
Sandbox& sandbox();

// Runs the stage's forward on x in the sandbox; returns the stage's fixed
// charge plus the estimated bits of its side streams.
double stage_apply(const tv::TStage& s, mcvec<i64>& x);

// The cheapest stage list found for x, which always begins with `start`,
// and its estimated bits: `greedy_search` with the sandbox's prices, the
// grid candidates and six steps.
std::pair<mcvec<tv::TStage>, double> search_pipeline(mcvec<i64> x, const mcvec<tv::TStage>& start);

// Applies a stage to a column in place and returns its charge: parameters,
// fixed bits and side streams, never the column itself.
using StagePrice = std::function<double(const tv::TStage& s, mcvec<i64>& x)>;
// The candidates of one step for the current column, which has `distinct`
// distinct values, in trial order.
using StepCands = std::function<mcvec<tv::TStage>(const mcvec<i64>& x, u64 distinct)>;

// The greedy stage search every planner runs: the list always begins with
// `start`; at most `depth` steps, each taking the cheapest of `cands` (the
// first of equal prices) only when it gains more than half a bit. A
// dictionary is tried after every step as the list's last stage; a dearer
// greedy list without it is preferred when within 0.2 % + 64 bits. Returns
// the list and its estimated bits (`price` charges plus the final column's
// `scost`).
std::pair<mcvec<tv::TStage>, double> greedy_search(mcvec<i64> x, const mcvec<tv::TStage>& start,
                                                   const StagePrice& price, const StepCands& cands, int depth);

// The grid candidates, in trial order: delta from two values on, divmod on
// the common grid of the distances to x[0] from eight values on, and the
// rational grid when `rational` and more than 15 values are distinct.
mcvec<tv::TStage> grid_candidates(const mcvec<i64>& x, u64 distinct, bool rational);

// The search's two rules: a step at price e extends a path at price f only
// when it gains more than half a bit; a greedy path at price `path` is
// returned instead of a dearer-looking dictionary list at `dict` when
// within 0.2 % + 64 bits of it.
bool gains_step(double e, double f);
bool prefers_greedy(double path, double dict);

// A rational grid N/L that the column's values lie on (allowing a few
// misses on wide columns), proposed from the grid detector's step; false
// (outputs untouched) when there is none.
bool rat_candidate_(const mcvec<i64>& x, i64& num, i64& den);

// The stage list as the debug dump prints it; " raw" when nothing shows.
std::string stages_str(const mcvec<tv::TStage>& stages);

// Calls of rat_candidate_ and the seconds spent there (debug dump only).
extern thread_local u64 g_rat_n;
extern thread_local double g_rat_t;

}  // namespace mc::m2
