/*
 * Prices stage lists for an integer column and searches greedily for a cheap one. The search
 * applies the base stages, then in each round tries every candidate on a copy of the current
 * column and keeps the cheapest if it gains enough. A price is the sum of the stage charges so far
 * plus the estimated bits of the remaining values. pipe_cost prices a given list the same way, and
 * pipe_cost_ext scales that price up by g_kr_scale.
 */
#include "coders/mathcodec/mathcodec_pipe.h"

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "coders/mathcodec/mathcodec_cost.h"
#include "coders/mathcodec/mathcodec_dmath.h"
#include "coders/mathcodec/mathcodec_stages.h"
#include "coders/mathcodec/mathcodec_tls.h"

namespace mc::m2::dtx {

namespace {

// A step or a dictionary must gain more than this many bits.
constexpr double kMinGain = 0.5;

double stream_bits(const mcvec<i64>& s) { return scost(s.data(), s.size(), false); }

// Negating in unsigned arithmetic gives 2^63 for the smallest i64, where a signed negation would
// overflow.
u64 magnitude(i64 v) { return v < 0 ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v); }

tv::TStage make_stage(int type, i64 a = 0, i64 b = 0) {
  tv::TStage s;
  s.type = type;
  s.a = a;
  s.b = b;
  return s;
}

// The candidates of one step, in trial order.
mcvec<tv::TStage> step_candidates(const mcvec<i64>& col, u64 distinct, const mcvec<tv::TStage>& extra,
                                  const CandGen* gen) {
  mcvec<tv::TStage> out;
  if (col.size() >= 2) out.push_back(make_stage(0));
  if (col.size() >= 8) {
    const i64 first = col.data()[0];
    u64 d = 0;
    for (const i64 v : col) {
      if (v == first) continue;
      // The gcd of the distances to the first value is the widest grid step. Values 7, 17 and 37
      // give distances 10 and 30, so step 10 and phase 7. A constant column leaves d at 0 and gets
      // no grid stage.
      d = std::gcd(d, magnitude(wrap_sub(v, first)));
      if (d == 1) break;
    }
    // A divisor of 2^63 has no signed form: no such stage.
    if (d >= 2 && d <= static_cast<u64>(INT64_MAX)) {
      const auto step = static_cast<i64>(d);
      out.push_back(make_stage(2, step, tv::floor_mod(first, step)));
    }
  }
  i64 num = 0;
  i64 den = 0;
  if (distinct > 15 && !g_no_rat && rat_candidate_(col, num, den)) out.push_back(make_stage(3, num, den));
  if (gen != nullptr) (*gen)(col, out);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

bool gains_step(double e, double f) { return e < f - kMinGain; }

// The slack is 0.2 percent plus 64 bits: against a dictionary list of 10000 bits, a greedy path of
// up to 10084 bits is preferred.
bool prefers_greedy(double path, double dict) { return path <= 1.002 * dict + 64; }

Pipe search_pipeline_x(Sand& sb, mcvec<i64> col, const mcvec<tv::TStage>& base, const mcvec<tv::TStage>& extra,
                       const CandGen* gen, int depth) {
  double sum = 0;
  // Applying the base stages rewrites col, so the search below works on what they leave, and sum
  // carries their charges into each later price.
  for (const tv::TStage& st : base) sum += apply_stage(sb, st, col);
  Pipe best{base, stream_bits(col) + sum};
  if (depth < 1) return best;
  mcvec<tv::TStage> cur = base;
  double f = best.cost;
  Pipe path{{}, 0};
  int steps = 0;
  while (true) {
    const u64 distinct = distinct_count(col);
    const mcvec<tv::TStage> cands = step_candidates(col, distinct, extra, gen);
    if (distinct >= 2) {
      // A dictionary ends a pipeline: kept as an option, never built on.
      const tv::TStage dict = make_stage(1);
      mcvec<i64> ranks = col;
      const double o = apply_stage(sb, dict, ranks) + sum + stream_bits(ranks);
      if (gains_step(o, best.cost)) {
        best.stages = cur;
        best.stages.push_back(dict);
        best.cost = o;
      }
    }
    if (cands.empty()) break;
    u64 winner = 0;
    double win_e = 0;
    double win_t = 0;
    mcvec<i64> win_out;
    for (u64 k = 0; k < cands.size(); ++k) {
      mcvec<i64> y = col;
      const double t = apply_stage(sb, cands.data()[k], y);
      const double e = t + sum + stream_bits(y);
      // The strict comparison gives a tie to the earlier candidate, so the order set in
      // step_candidates matters.
      if (k == 0 || e < win_e) {
        winner = k;
        win_e = e;
        win_t = t;
        win_out = std::move(y);
      }
    }
    // The gain is measured against the last accepted step, not against best, so a cheap dictionary
    // option does not end the search.
    if (!gains_step(win_e, f)) break;
    cur.push_back(cands.data()[winner]);
    col = std::move(win_out);
    sum += win_t;
    if (steps == 0 || path.cost > win_e) path = {cur, win_e};
    if (gains_step(win_e, best.cost)) best = {cur, win_e};
    f = win_e;
    if (++steps == depth) break;
  }
  // A dictionary list gives way to the plain greedy path when the path costs about the same.
  if (steps > 0 && !best.stages.empty() && best.stages.back().type == 1 && prefers_greedy(path.cost, best.cost) &&
      path.stages.size() > base.size()) {
    return path;
  }
  return best;
}

// The input column is copied and stays as it was. lat receives the values right after the last
// flagged stage and is left empty when no stage is flagged; res receives the final values.
double pipe_cost(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col, mcvec<i64>* res, mcvec<i64>* lat) {
  mcvec<i64> x = col;
  if (lat != nullptr) lat->clear();
  double sum = 0;
  for (const tv::TStage& s : st) {
    sum += apply_stage(sb, s, x);
    if (s.flag && lat != nullptr) *lat = x;
  }
  const double bits = sum + stream_bits(x);
  if (res != nullptr) *res = std::move(x);
  return bits;
}

// Splits x into a whole part and a fraction, sums the series of e^(u ln 2) for the fraction and
// scales by the power of two. For 2.5 this is about 1.41421 times 4, or 5.65685.
double exp2_det(double x) {
  if (x > 1023) return std::numeric_limits<double>::infinity();
  if (x < -1074) return 0;
  const double i = std::floor(x);
  const double u = x - i;
  constexpr double kLn2 = 0.6931471805599453;
  const double z = u * kLn2;
  double term = 1;
  double sum = 1;
  for (int k = 1; k <= 21; ++k) {
    term = term * z / k;
    sum = sum + term;
  }
  const int e = static_cast<int>(i);
  // Writes the biased exponent straight into the bits of a double, which holds for k from -1022 to
  // 1023. Smaller results are therefore scaled in two factors below.
  const auto pow2 = [](int k) { return std::bit_cast<double>(static_cast<u64>(k + 1023) << 52); };
  if (e < -1022) return sum * pow2(e + 60) * pow2(-60);
  return sum * pow2(e);
}

double pipe_cost_ext(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col) {
  const double c = pipe_cost(sb, st, col);
  const double s = g_kr_scale;
  if (s <= 1.05 || col.size() <= 127) return c;
  for (const tv::TStage& stage : st) {
    if (stage.type == 7) return c * s;
  }
  const mcvec<i64> half(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(col.size() / 2));
  const double h = pipe_cost(sb, st, half);
  // The growth from the first half to the whole column sets the exponent: 800 bits growing to 1000
  // gives log2(1.25), about 0.32, and a scale of 4 then turns 1000 into about 1562. Treating h
  // below 1 as 1 avoids a huge ratio.
  const double r = h < 1 ? std::max(1.0, c) : std::max(1.0, c) / h;
  double e = dmath::log2(r);
  if (e >= 1) e = 1;
  // Written as a negated test so that a NaN exponent also becomes 0.25.
  if (!(e > 0.25)) e = 0.25;
  return c * exp2_det(e * dmath::log2(s));
}

}  // namespace mc::m2::dtx
