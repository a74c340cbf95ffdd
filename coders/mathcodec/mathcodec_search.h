// The stage search of one integer column: a greedy choice among delta,
// integer-grid and rational-grid stages, with a dictionary as a final
// option, each trial priced in estimated bits. Trials run in the thread's
// sandbox, a forward model over an empty frame whose key columns discovery
// fills when it tries keyed stages.
#pragma once

#include <string>
#include <utility>

#include "coders/mathcodec/mathcodec_decoder.h"
#include "coders/mathcodec/mathcodec_emit.h"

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
// and its estimated bits.
std::pair<mcvec<tv::TStage>, double> search_pipeline(mcvec<i64> x, const mcvec<tv::TStage>& start);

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
