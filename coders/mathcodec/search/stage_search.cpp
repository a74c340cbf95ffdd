// The stage search of one integer column.
#include "coders/mathcodec/search/stage_search.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <numeric>

#include "coders/mathcodec/model/stages.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/search/grid_detection.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2 {

// Per-thread tally of rat_candidate_: the number of calls here and the seconds spent in them
// below.
thread_local u64 g_rat_n = 0;
thread_local double g_rat_t = 0;

namespace {

// The sandbox that stage_apply runs its stages in, one per thread so that searches on different
// threads share no model state.
thread_local Sandbox* g_sandbox_p = nullptr;

// A gain must beat this many bits to count.
constexpr double kMinGain = 0.5;
// Most accepted rounds of the search.
constexpr int kMaxRounds = 6;
// Largest magnitude the rational grid test handles exactly.
constexpr u64 kRatLimit = u64{1} << 51;
// Most distinct values the full rational grid test looks at.
constexpr u64 kRatSample = 512;

tv::TStage make_stage(int type, i64 a = 0, i64 b = 0) {
  tv::TStage s;
  s.type = type;
  s.a = a;
  s.b = b;
  return s;
}

// The greatest common divisor of the distances to x[0]; 0 when all equal,
// and the scan stops once it reaches 1.
u64 grid_gcd(const mcvec<i64>& x) {
  u64 g = 0;
  for (const i64 v : x) {
    if (v == x.data()[0]) continue;
    // The difference wraps and its magnitude is unsigned, so even the distance between the extreme
    // values is handled. For 10, 16, 25 the distances 6 and 15 give 3.
    g = std::gcd(g, magnitude(wrap_sub(v, x.data()[0])));
    if (g == 1) break;
  }
  return g;
}

// Sets the detector's tolerance for noisy integer grids for one call.
class TolerantScope {
 public:
  // The destructor clears the flag even when the detector throws. It sets false and does not
  // restore an earlier value, so scopes must not be nested.
  TolerantScope() { g_int_tolerant = true; }
  ~TolerantScope() { g_int_tolerant = false; }
  TolerantScope(const TolerantScope&) = delete;
  TolerantScope& operator=(const TolerantScope&) = delete;
};

// Tests whether y is a multiple of num/den rounded to an integer. On 10/3, y = 7 gives k = 2 and
// comes back as 7, while y = 8 also gives k = 2 and fails.
bool on_grid(i64 y, i64 num, i64 den) {
  const i64 k = tv::round_div(wrap_mul(y, den), num);
  return tv::round_div(wrap_mul(k, num), den) == y;
}

u64 grid_misses(const mcvec<i64>& values, i64 num, i64 den) {
  u64 misses = 0;
  for (const i64 y : values) misses += on_grid(y, num, den) ? 0 : 1;
  return misses;
}

// The distinct values, ascending, thinned evenly to at most 512.
mcvec<i64> grid_sample(const mcvec<i64>& x) {
  mcvec<i64> all(x.begin(), x.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.size() <= kRatSample) return all;
  mcvec<i64> kept(kRatSample);
  const u64 m = all.size();
  // The index runs from 0 to m - 1, so the smallest and largest values are kept; since m exceeds
  // 512, no index repeats.
  for (u64 k = 0; k < kRatSample; ++k) kept.data()[k] = all.data()[k * (m - 1) / (kRatSample - 1)];
  return kept;
}

bool has_eight_distinct(const mcvec<i64>& x) {
  i64 seen[8];
  int count = 0;
  for (const i64 v : x) {
    if (std::find(seen, seen + count, v) != seen + count) continue;
    seen[count++] = v;
    if (count == 8) return true;
  }
  return false;
}

// Detects an approximate step in floating point, then looks for an exact fraction near it that
// reproduces the distinct values. `num` and `den` are written only on success.
bool find_rational(const mcvec<i64>& x, i64& num, i64& den) {
  if (!has_eight_distinct(x)) return false;
  for (const i64 v : x) {
    // Within 2^51 the conversion to double is exact, and a product with a denominator up to 1024
    // stays within 2^61.
    if (magnitude(v) > kRatLimit) return false;
  }
  const u64 take = std::min<u64>(g_rat_cap, x.size());
  mcvec<double> values(take);
  for (u64 i = 0; i < take; ++i) values.data()[i] = static_cast<double>(x.data()[i]);
  GridFit fit;
  {
    TolerantScope tolerant;
    fit = detect(values, true, false);
  }
  // At step 1.5 the rounded grid already covers two of every three integers, so finer grids are
  // not pursued.
  if (!fit.found || fit.step <= 1.5) return false;

  const mcvec<i64> v = grid_sample(x);
  const u64 count = v.size();
  // Up to 200 distinct values must all fit; above that about 0.5% may miss, so 512 values allow 2.
  // The small addend keeps a product such as 0.005 x 400 from being truncated to 1.
  const u64 allowed = count > 200 ? static_cast<u64>(0.005 * static_cast<double>(count) + 1e-9) : 0;
  const double ratio = count > 200 ? 0.995 : 1.0;
  mcvec<i64> quick;
  if (count <= 31) {
    quick = v;
  } else {
    // Takes 16 to 24 evenly spaced values, a cheap test that spares most wrong fractions the pass
    // over the full sample.
    for (u64 i = 0; i < count; i += count / 16) quick.push_back(v.data()[i]);
  }
  // The detected step may be a multiple of the real one, so its fractions are tried too. They go
  // from coarse to fine and the first that fits wins; once one is too small, the rest are as well.
  for (const int divisor : {1, 2, 3, 4, 6}) {
    const double j = fit.step / divisor;
    if (j <= 1.5) break;
    i64 best_n = 0;
    i64 best_l = 0;
    for (const int offset : {-1, 0, 1, 2}) {
      for (i64 l = 2; l <= 1024 && (best_l == 0 || l < best_l); ++l) {
        // Truncation plus the offsets -1..2 absorbs small errors in the step: for j = 3.3333 and l
        // = 3 the product truncates to 9, and offset 1 gives 10/3.
        const i64 n = static_cast<i64>(static_cast<double>(l) * j) + offset;
        if (n <= 0 || grid_misses(quick, n, l) > allowed) continue;
        const u64 hits = count - grid_misses(v, n, l);
        if (static_cast<double>(hits) < ratio * static_cast<double>(count)) continue;
        // Only reduced fractions are recorded, but a reducible one still ends the scan for this
        // offset. On multiples of 5 with j = 5, offset 0 stops at 10/2 and records nothing. Later
        // offsets can only replace the result with a smaller denominator.
        if (std::gcd(n, l) == 1) {
          best_n = n;
          best_l = l;
        }
        break;
      }
    }
    if (best_l != 0) {
      num = best_n;
      den = best_l;
      return true;
    }
  }
  return false;
}

}  // namespace

// Stores a copy of the column, growing the tables as needed and leaving any slots in between
// empty. Both indices must be non-negative.
void Sandbox::ref(int c, int s, const mcvec<i64>& col) {
  tv::Decoder::Cols& values = fwd.model.values;
  if (values.size() < static_cast<u64>(c) + 1) values.resize(static_cast<u64>(c) + 1);
  auto& slots = values[static_cast<u64>(c)];
  if (slots.size() < static_cast<u64>(s) + 1) slots.resize(static_cast<u64>(s) + 1);
  slots[static_cast<u64>(s)] = col;
}

Sandbox& sandbox() { return mc_tls_obj(g_sandbox_p); }

// Transforms `x` in place and leaves the resulting column unpriced. The constants are the
// parameter charges plus the fixed 16 bits; types not named here pay only the 16 and their side
// streams.
double stage_apply(const tv::TStage& s, mcvec<i64>& x) {
  mcvec<mcvec<i64>> side;
  sandbox().fwd.forward(s, x, side);
  double bits = 16;
  if (s.type == 2) bits = 80;
  if (s.type == 3) bits = 144;
  if (s.type == 23) bits = std::bit_cast<double>(s.rec.w1) == 0.0 ? 81 : 144;
  if (s.type == 24) bits = 40;
  for (const auto& stream : side) bits += scost(stream);
  return bits;
}

mcvec<tv::TStage> grid_candidates(const mcvec<i64>& x, u64 distinct, bool rational) {
  mcvec<tv::TStage> out;
  if (x.size() >= 2) out.push_back(make_stage(0));
  if (x.size() >= 8) {
    const u64 g = grid_gcd(x);
    // A divisor of 2^63 has no signed form: no such stage.
    if (g >= 2 && g <= static_cast<u64>(INT64_MAX)) {
      const auto step = static_cast<i64>(g);
      // The phase is the floor remainder, so it lies in [0, step) for negative values too: -7 on
      // step 5 gives 3.
      out.push_back(make_stage(2, step, tv::floor_mod(x.data()[0], step)));
    }
  }
  i64 num = 0;
  i64 den = 0;
  // The costly search stands last in the condition, so it runs only when the cheap tests pass.
  if (distinct > 15 && rational && rat_candidate_(x, num, den)) out.push_back(make_stage(3, num, den));
  return out;
}

bool gains_step(double e, double f) { return e < f - kMinGain; }

// Gives the dictionary-free list a small allowance: against a dictionary at 10000 bits it may cost
// up to 10084.
bool prefers_greedy(double path, double dict) { return path <= 1.002 * dict + 64; }

std::pair<mcvec<tv::TStage>, double> greedy_search(mcvec<i64> x, const mcvec<tv::TStage>& start,
                                                   const StagePrice& price, const StepCands& cands, int depth) {
  double sum = 0;
  // Each price call also transforms x, so the stages must run in order, and x ends as the column
  // the search starts from.
  for (const tv::TStage& s : start) sum += price(s, x);
  mcvec<tv::TStage> best = start;
  double best_bits = scost(x) + sum;
  if (depth < 1) return {best, best_bits};
  // `cur` is the list being extended, `best` the cheapest option including dictionaries, and
  // `chain` the list without a dictionary added by this search. `sum` holds the charges of the
  // stages behind x.
  mcvec<tv::TStage> cur = start;
  double round_bits = best_bits;
  mcvec<tv::TStage> chain;
  double chain_bits = 0;
  int accepted = 0;
  while (true) {
    const u64 distinct = distinct_count(x);
    const mcvec<tv::TStage> round = cands(x, distinct);
    if (distinct >= 2) {
      // A dictionary ends a list: it is kept as an option, never built on.
      const tv::TStage dict = make_stage(1);
      mcvec<i64> y = x;
      const double f = price(dict, y) + sum + scost(y);
      if (gains_step(f, best_bits)) {
        best = cur;
        best.push_back(dict);
        best_bits = f;
      }
    }
    if (round.empty()) break;
    u64 winner = 0;
    double win_bits = 0;
    double win_charge = 0;
    mcvec<i64> win_out;
    for (u64 k = 0; k < round.size(); ++k) {
      mcvec<i64> y = x;
      const double charge = price(round[k], y);
      const double g = charge + sum + scost(y);
      // The first candidate is taken unseen to start the comparison; after that a tie keeps the
      // earlier one.
      if (k == 0 || g < win_bits) {
        winner = k;
        win_bits = g;
        win_charge = charge;
        win_out = std::move(y);
      }
    }
    // Compared with the previous round and not with `best`, so a cheap dictionary does not stop
    // the search from building further.
    if (!gains_step(win_bits, round_bits)) break;
    cur.push_back(round[winner]);
    x = std::move(win_out);
    if (accepted == 0 || chain_bits > win_bits) {
      chain = cur;
      chain_bits = win_bits;
    }
    if (gains_step(win_bits, best_bits)) {
      best = cur;
      best_bits = win_bits;
    }
    // Leaves before the loop returns to the dictionary trial, so no dictionary is tried after the
    // last permitted stage.
    if (++accepted == depth) break;
    // Added only now because win_bits already contains this charge; from here on it belongs to the
    // stages behind x.
    sum += win_charge;
    round_bits = win_bits;
  }
  // A dictionary must win clearly: when the plain chain is within the allowance, it is returned at
  // its own, possibly higher, cost.
  if (accepted > 0 && !best.empty() && best.back().type == 1 && prefers_greedy(chain_bits, best_bits) &&
      chain.size() > start.size()) {
    return {chain, chain_bits};
  }
  return {best, best_bits};
}

std::pair<mcvec<tv::TStage>, double> search_pipeline(mcvec<i64> x, const mcvec<tv::TStage>& start) {
  const StepCands grids = [](const mcvec<i64>& y, u64 distinct) { return grid_candidates(y, distinct, true); };
  return greedy_search(std::move(x), start, stage_apply, grids, kMaxRounds);
}

// The clock feeds only the tally and never the answer, so results do not depend on timing.
bool rat_candidate_(const mcvec<i64>& x, i64& num, i64& den) {
  ++g_rat_n;
  const auto t0 = std::chrono::steady_clock::now();
  const bool found = find_rational(x, num, den);
  g_rat_t += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return found;
}

std::string stages_str(const mcvec<tv::TStage>& stages) {
  std::string out;
  char buf[128];
  for (const tv::TStage& s : stages) {
    // Cleared for each stage, because the cases that append directly would otherwise repeat the
    // previous stage's text.
    buf[0] = '\0';
    switch (s.type) {
      case 0: out += " delta"; break;
      case 1: out += " pool"; break;
      case 2:
        std::snprintf(buf, sizeof buf, " intgrid(%lld,%lld)", static_cast<long long>(s.a),
                      static_cast<long long>(s.b));
        break;
      case 3:
        std::snprintf(buf, sizeof buf, " ratgrid(%lld/%lld)", static_cast<long long>(s.a),
                      static_cast<long long>(s.b));
        break;
      case 22: out += " bits"; break;
      case 23:
        std::snprintf(buf, sizeof buf, " grid(%.17g c=%.17g)", std::bit_cast<double>(s.rec.w0),
                      std::bit_cast<double>(s.rec.w1));
        break;
      case 24:
        if (!s.keys.empty()) {
          std::snprintf(buf, sizeof buf, " conveq(seg%d.s%d, 1e-%d)", s.keys.data()[0].a,
                        s.keys.data()[0].b, s.digits);
        }
        break;
      // Types without a case add no text, so a list made only of them prints as " raw", like an
      // empty one.
      default: break;
    }
    out += buf;
  }
  return out.empty() ? " raw" : out;
}

}  // namespace mc::m2
