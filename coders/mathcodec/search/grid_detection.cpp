// Grid detection for the encoder's planners.
#include "coders/mathcodec/search/grid_detection.h"

#include <algorithm>
#include <cmath>

#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/cost_estimates.h"

// Compiled with -ffp-contract=off: every expression is evaluated as written,
// one rounded binary64 operation at a time.

namespace mc::m2 {

namespace {

// Looks for a step and phase such that the values lie near phase + k * step. detect0 thins the
// input to a sample, gives up early when the gaps between values share no approximate divisor, and
// derives candidate steps from pairs of gaps. Candidates are ranked by how well their phases
// agree; the best few are refined by least squares and tested, and the largest of the nearly equal
// ones is fitted again. The work runs on values centred on the median, which is added back only
// for the final phase. Sums are rounded step by step, so reordering samples or additions can
// change the result.
constexpr double kTurn = 6.283185307179586;
constexpr double kMaxFinite = 1.7976931348623157e308;
constexpr u64 kGridSample = 384;
constexpr u64 kQuick = 64;

// Sums of the cosines and sines of the phases of x[0..n) at step s.
void phase_sums(const double* x, u64 n, double s, double& c, double& si) {
  c = 0;
  si = 0;
  for (u64 i = 0; i < n; ++i) {
    const double q = x[i] / s;
    // Removing the nearest integer first keeps the angle within half a turn whatever the size of
    // q. For x 7.5 and step 2, q is 3.75 and the remainder -0.25, a quarter turn backwards.
    const double theta = kTurn * (q - std::rint(q));
    c = c + dmath::cos(theta);
    si = si + dmath::sin(theta);
  }
}

// NaN fails both comparisons, so it is refused along with zero, negative and infinite steps.
bool finite_positive(double s) { return s > 0 && s <= kMaxFinite; }

// Whether a pair among the first 8 gaps has an approximate divisor clearly
// above the tolerance t at one of the multipliers 1, 64, 4096.
bool pair_test(const mcvec<double>& gaps, double t) {
  const u64 k = std::min<u64>(gaps.size(), 8);
  for (u64 l = 0; l < k; ++l) {
    for (u64 m = l + 1; m < k; ++m) {
      const double lo = std::min(gaps.data()[l], gaps.data()[m]);
      const double hi = std::max(gaps.data()[l], gaps.data()[m]);
      for (const double c : {1.0, 64.0, 4096.0}) {
        // The test on lo must come first: with lo at or below the tolerance agcd returns hi
        // untouched, which would pass as a large divisor.
        if (lo > t * c && agcd(hi, lo, t * c) > 8 * t * c) return true;
      }
    }
  }
  return false;
}

// The integer tests: a common divisor of at least 2, or with the tolerant
// switch one above 12 at tolerance 1.5.
bool int_test(const mcvec<double>& a, const mcvec<double>& b, u64 limit) {
  // Between exact integers a tolerance of 0.5 accepts only a zero remainder, so this is the
  // ordinary greatest common divisor.
  if (agcd_list(a, 0.5, limit) >= 2 || (!b.empty() && agcd_list(b, 0.5, limit) >= 2)) return true;
  if (!g_int_tolerant) return false;
  return agcd_list(a, 1.5, limit) > 12 || (!b.empty() && agcd_list(b, 1.5, limit) > 12);
}

// Consecutive differences of ascending values that exceed v.
mcvec<double> gaps_above(const mcvec<double>& sorted, double v) {
  mcvec<double> g;
  for (u64 i = 1; i < sorted.size(); ++i) {
    const double d = sorted.data()[i] - sorted.data()[i - 1];
    if (d > v) g.push_back(d);
  }
  return g;
}

// Appends the two quotients of the first close convergent of lo / hi.
void convergent(double hi, double lo, double v, mcvec<double>& out) {
  // Expands lo / hi as a continued fraction, b / a being the current convergent. For 6 and 10 with
  // a small v it stops at 3/5 and appends 6/3 and 10/5, both 2.
  const double ratio = lo / hi;
  double x = ratio;
  double b1 = 1, b2 = 0, a1 = 0, a2 = 1;  // numerators and denominators
  for (int term = 0; term < 24; ++term) {
    const double t = std::floor(x);
    const double b = t * b1 + b2;
    const double a = t * a1 + a2;
    if (a > 512) return;
    // The first convergent of a ratio below one is 0/1, and b > 0 keeps it from being accepted and
    // divided by.
    if (b > 0 && std::fabs(ratio - b / a) <= 3 * v / hi + 1e-12) {
      out.push_back(lo / b);
      out.push_back(hi / a);
      return;
    }
    const double frac = x - t;
    // A vanishing fraction means the expansion has ended; inverting it would only produce a huge
    // meaningless term.
    if (frac < 1e-12) return;
    x = 1 / frac;
    b2 = b1;
    b1 = b;
    a2 = a1;
    a1 = a;
  }
}

// Larger tolerances let noisier gaps still yield a divisor. One pair may add the same step several
// times; detect0 removes the repeats.
void pair_candidates(double p, double q, double v, mcvec<double>& out) {
  const double hi = std::max(p, q);
  const double lo = std::min(p, q);
  for (const double c : {1.0, 64.0, 4096.0}) {
    if (v * c < lo) {
      const double g = agcd(hi, lo, v * c);
      if (g > v * c) out.push_back(g);
    }
  }
  convergent(hi, lo, v, out);
}

}  // namespace

// Euclid's algorithm with the remainder to the nearest multiple, stopped at tolerance t. For 10
// and 6 at 0.5 the remainders are 2 (10 - 2 * 6, made positive) and then 0, giving 2. A remainder
// is at most about half of lo, so rounds shrink fast.
double agcd(double a, double b, double t) {
  double hi = std::max(a, b);
  double lo = std::min(a, b);
  for (int round = 0; round < 80 && lo > t; ++round) {
    const double r = std::fabs(hi - lo * std::floor(hi / lo + 0.5));
    hi = lo;
    lo = r;
  }
  return hi;
}

double agcd_list(const mcvec<double>& list, double t, u64 limit) {
  const u64 k = std::min<u64>(list.size(), limit);
  double g = 0;
  // An empty list leaves 0, which fails the thresholds in int_test.
  for (u64 i = 0; i < k; ++i) g = i == 0 ? list.data()[0] : agcd(g, list.data()[i], t);
  return g;
}

void gen_candidates(const mcvec<double>& gaps, double v, u64 a, u64 r, mcvec<double>& out) {
  const u64 n = gaps.size();
  const u64 lead = std::min(a, n);
  for (u64 i = 0; i < lead; ++i) {
    for (u64 j = i + 1; j < lead; ++j) pair_candidates(gaps.data()[i], gaps.data()[j], v, out);
  }
  if (n >= 2 && r > 0) {
    // The fixed seed makes the same gaps produce the same candidates on every run.
    u64 state = 88172645463325252ull;
    const auto next = [&state, n] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The high bits are used because the low bits of such a generator repeat after short
      // periods.
      return (state >> 33) % n;
    };
    for (u64 k = 0; k < r; ++k) {
      const u64 i = next();
      const u64 j = next();
      if (i != j) pair_candidates(gaps.data()[i], gaps.data()[j], v, out);
    }
  }
  if (n == 0) return;
  // A gap may span several steps, so its simple fractions are offered too.
  for (const double d : {1.0, 2.0, 3.0, 4.0}) out.push_back(gaps.data()[0] / d);
}

double phase_c(const double* x, u64 n, double s) {
  if (n == 0) return 0;
  double c = 0, si = 0;
  phase_sums(x, n, s, c, si);
  return std::sqrt(c * c + si * si) / static_cast<double>(n);
}

// Expects x ordered by distance from zero. A step that is 0.1 % off shifts the point at k = 50 by
// a twentieth of a step but the one at k = 500 by half a step, so the short prefixes must sharpen
// the step before distant points can get their right k.
void refine_prog(const double* x, u64 n, double& step, double& offset) {
  for (const u64 prefix : {u64{48}, u64{128}, u64{512}, u64{2048}}) {
    const u64 len = std::min(prefix, n);
    offset = 0;
    for (int pass = 0; pass < 2; ++pass) {
      double c = 0, si = 0;
      phase_sums(x, len, step, c, si);
      const double mean = dmath::atan2(si, c) / kTurn;
      mcvec<double> ks, xs;
      for (u64 i = 0; i < len; ++i) {
        const double e = x[i] / step - mean;
        const double k = std::rint(e);
        // Points further than a tenth of a step from the grid are left out so that outliers do not
        // pull the line.
        if (std::fabs(e - k) < 0.1) {
          ks.push_back(k);
          xs.push_back(x[i]);
        }
      }
      if (ks.size() < 8) break;
      const double cnt = static_cast<double>(ks.size());
      double sk = 0, sx = 0;
      for (u64 i = 0; i < ks.size(); ++i) {
        sk = sk + ks.data()[i];
        sx = sx + xs.data()[i];
      }
      const double kbar = sk / cnt;
      const double xbar = sx / cnt;
      double num = 0, den = 0;
      // Least-squares slope of x over k, which is the new step; centring both on their means keeps
      // the products small.
      for (u64 i = 0; i < ks.size(); ++i) {
        const double dk = ks.data()[i] - kbar;
        num = num + (xs.data()[i] - xbar) * dk;
        den = den + dk * dk;
      }
      // With one and the same k for all points no slope exists.
      if (den == 0) break;
      const double slope = num / den;
      step = slope;
      offset = xbar - kbar * slope;
      if (slope <= 0) break;
    }
    if (prefix >= n) break;
  }
}

GridFit detect0(const mcvec<double>& values, bool int_mode, bool f32) {
  const double eps = f32 ? 1.1920928955078125e-07 : 2.220446049250313e-16;
  const double kappa = f32 ? 4.76837158203125e-07 : 8.881784197001252e-16;
  const GridFit none;

  mcvec<double> kept;
  for (const double x : values) {
    // The comparison drops NaN and infinities.
    if (int_mode || std::fabs(x) <= kMaxFinite) kept.push_back(x);
  }
  if (kept.size() < 32) return none;

  mcvec<double> s;
  if (kept.size() <= kGridSample) {
    s = kept;
  } else {
    // Picks evenly spaced rows: of 1000 values, indices 0, 2, 5 and so on up to 997.
    for (u64 k = 0; k < kGridSample; ++k) s.push_back(kept.data()[k * kept.size() / kGridSample]);
  }
  const u64 ns = s.size();

  mcvec<double> t;
  if (ns <= kQuick) {
    t = s;
  } else {
    for (u64 k = 0; k < kQuick; ++k) t.push_back(s.data()[k * ns / kQuick]);
  }
  std::sort(t.begin(), t.end());
  const double big = std::max(std::fabs(t.front()), std::fabs(t.back()));
  if (big == 0) return none;
  // Rounding error grows with magnitude, so the tolerance for floating values scales with the
  // largest one; kappa is four times eps.
  const double t0 = int_mode ? 0.5 : big * kappa;
  mcvec<double> g = gaps_above(t, t0);
  if (g.size() < 4) return none;
  if (int_mode) {
    if (!int_test(g, {}, ~u64{0})) return none;
  } else {
    // Ascending order makes pair_test look at the eight smallest gaps.
    std::sort(g.begin(), g.end());
    if (!pair_test(g, t0)) return none;
  }

  mcvec<double> mags(ns);
  for (u64 i = 0; i < ns; ++i) mags.data()[i] = std::fabs(s.data()[i]);
  std::sort(mags.begin(), mags.end());
  // The 99th percentile, index 379 of 384, so a few extreme values do not inflate the tolerance.
  const u64 qi = std::min<u64>(
      ns - 1, static_cast<u64>(std::floor(0.99 * static_cast<double>(ns - 1) + 0.5)));
  const double q99 = mags.data()[qi];
  if (q99 == 0) return none;
  double v = 1.5;
  if (!int_mode) {
    if (q99 < (f32 ? 1.97215234555904e-31 : 3.7330544740128755e-301)) return none;
    v = q99 * kappa;
  }

  mcvec<double> sorted = s;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.data()[ns / 2];
  mcvec<double> d(ns);
  // Centring makes the quotients by the step smaller, so an error in the step moves the phases
  // less.
  for (u64 i = 0; i < ns; ++i) d.data()[i] = s.data()[i] - median;
  mcvec<double> ds = d;
  std::stable_sort(ds.begin(), ds.end(),
                   [](double a, double b) { return std::fabs(a) < std::fabs(b); });

  mcvec<double> head(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(ns, 64)));
  std::sort(head.begin(), head.end());
  head.erase(std::unique(head.begin(), head.end()), head.end());
  const mcvec<double> g1 = gaps_above(head, v);
  mcvec<double> all = d;
  std::sort(all.begin(), all.end());
  mcvec<double> g2 = gaps_above(all, v);
  std::sort(g2.begin(), g2.end());
  // g2 keeps the smallest gaps of the whole sample, while g1 holds gaps of its first 64 rows in
  // value order; either may reveal the step.
  if (g2.size() > 24) g2.resize(24);
  if (g1.size() < 4 && g2.size() < 4) return none;
  if (int_mode) {
    if (!int_test(g2, g1, 12)) return none;
  } else if (!pair_test(g2, v) && !pair_test(g1, v)) {
    return none;
  }

  mcvec<double> raw;
  if (g2.size() >= 2) gen_candidates(g2, v, 10, 0, raw);
  if (g1.size() >= 4) gen_candidates(g1, v, 8, 20, raw);
  mcvec<double> cands;
  mcvec<long long> keys;
  for (const double c : raw) {
    if (!(c > v && c <= kMaxFinite)) continue;
    // The key is the natural logarithm in millionths, so steps about one part in a million apart
    // mostly merge and the first is kept.
    const long long key = std::llround(dmath::log2(c) * dmath::kLn2 * 1000000);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    cands.push_back(c);
  }
  if (cands.empty()) return none;

  const u64 rank_n = std::min<u64>(ns, 24);
  mcvec<std::pair<double, double>> ranked;  // (score, step)
  // Only the 24 values nearest the median are scored, where a slightly wrong step still shows
  // agreeing phases.
  for (const double c : cands) ranked.push_back({phase_c(ds.data(), rank_n, c), c});
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  mcvec<std::pair<double, double>> accepted;  // (coherence, step)
  const u64 examine = std::min<u64>(ranked.size(), 3);
  for (u64 e = 0; e < examine; ++e) {
    if (ranked.data()[e].first < 0.3) break;
    double step = ranked.data()[e].second;
    double offset = 0;
    refine_prog(ds.data(), ns, step, offset);
    // The fit can end in a zero, negative or NaN step, so it is tested before any division by it.
    if (!finite_positive(step)) continue;
    const double coherence = phase_c(ds.data(), ns, step);
    double c = 0, si = 0;
    phase_sums(ds.data(), ns, step, c, si);
    const double shift = dmath::atan2(si, c) / kTurn;
    mcvec<i64> q(ns);
    for (u64 i = 0; i < ns; ++i) {
      q.data()[i] = static_cast<i64>(std::rint(ds.data()[i] / step - shift));
    }
    Counter& counts = counter();
    counts.reset(ns);
    for (const i64 k : q) counts.insert(k);
    u32 most = 0;
    for (const u64 slot : counts.used) most = std::max(most, counts.counts.data()[slot]);
    // A step that is too large puts the values into few cells and looks coherent for no good
    // reason, so at least 8 distinct cells are required and none may hold over 60 % of the sample.
    if (counts.used.size() <= 7 || static_cast<double>(most) > 0.6 * static_cast<double>(ns)) {
      continue;
    }
    // Integers fit step 1 trivially, so a larger one is needed. For floating values a step too
    // fine for their precision would fit almost anything. The negated comparisons also reject NaN.
    if (int_mode ? !(step > 1.000001)
                 : !(dmath::log2(q99 / step + 1) <= (f32 ? 20.0 : 45.0))) {
      continue;
    }
    accepted.push_back({coherence, step});
  }
  double best = -1;
  for (const auto& a : accepted) best = std::max(best, a.first);
  if (accepted.empty() || best < 0.5) return none;
  double step = 0;
  for (const auto& a : accepted) {
    // Fractions of the true step fit as well as the step itself, so the largest within 3 % of the
    // best wins: 0.99 at step 2 is preferred to 1.00 at step 1.
    if (a.first >= 0.97 * best && a.second > step) step = a.second;
  }
  double offset = 0;
  refine_prog(ds.data(), ns, step, offset);
  // A last fit that breaks down leaves no usable step.
  if (!finite_positive(step)) return none;

  double c = 0, si = 0;
  phase_sums(ds.data(), ns, step, c, si);
  const double theta = dmath::atan2(si, c);
  // Adds the median back in units of steps, then wraps into [-0.5, 0.5): 1.75 becomes 0.75 and
  // then -0.25.
  double f = std::fmod(median / step + theta / kTurn, 1.0);
  if (f < 0) f = f + 1;
  if (f >= 0.5) f = f - 1;
  // Below this tolerance the phase counts as rounding noise and becomes exactly 0; the noise,
  // measured in steps, grows with q99 / step.
  const double tol = int_mode ? 1e-9 : 16 * eps * q99 / step + 1e-9;
  GridFit fit;
  fit.found = true;
  fit.step = step;
  fit.phase = std::fabs(f) < tol ? 0 : f * step;
  fit.score = phase_c(ds.data(), ns, step);
  return fit;
}

GridFit detect(const mcvec<double>& values, bool int_mode, bool f32) {
  return detect0(values, int_mode, f32);
}

}  // namespace mc::m2
