// Grid detection for the encoder's planners: whether a column of numbers
// lies on an arithmetic grid phase + k x step (values written with a fixed
// number of decimals, measured at a fixed resolution or scaled from
// integers), and which. Analysis only: plain binary64 arithmetic in a fixed
// order with `dmath` for cos, sin, atan2 and log2, so the same column gives
// the same answer on every machine.
#pragma once

#include "coders/mathcodec/numerics/basics.h"

namespace mc::m2 {

// A detected grid: step > 0, phase in [-step/2, step/2) (0 when negligible)
// and the phase coherence of the sample at that step. All zero when not
// found.
struct GridFit {
  bool found = false;
  double step = 0;
  double phase = 0;
  double score = 0;
};

// The grid of `values` (`int_mode`: integers, a grid among integers; `f32`:
// the values come from binary32 numbers).
GridFit detect(const mcvec<double>& values, bool int_mode, bool f32);
GridFit detect0(const mcvec<double>& values, bool int_mode, bool f32);

// Approximate greatest common divisor of two positive numbers: Euclid's
// steps with remainders to the nearest multiple while the smaller exceeds
// `t`, at most 80 rounds.
double agcd(double a, double b, double t);
// The running agcd of the first min(|list|, limit) entries.
double agcd_list(const mcvec<double>& list, double t, u64 limit = 12);

// Appends candidate steps from pairs of gaps: every pair among the first
// `a`, then `r` pairs from a fixed generator; their approximate divisors
// and continued-fraction quotients, then L[0] / 1..4.
void gen_candidates(const mcvec<double>& gaps, double v, u64 a, u64 r, mcvec<double>& out);

// Phase coherence of x[0..n) at step s: the length of the mean unit vector
// of the values' phases, 1 on an exact grid, near 0 for spread values.
double phase_c(const double* x, u64 n, double s);

// Least-squares refinement of `step` on growing prefixes of x (48, 128, 512,
// 2048 values); `offset` receives the fitted origin of the last fit.
void refine_prog(const double* x, u64 n, double& step, double& offset);

// Set by callers around a call of `detect` that should also accept noisy
// integer grids; cleared by the per-thread reset.
extern thread_local bool g_int_tolerant;

}  // namespace mc::m2
