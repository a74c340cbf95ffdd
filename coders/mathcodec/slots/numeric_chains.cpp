// Exact tick chains and step factors: decimal prices coded as integer tick
// counts at the per-row unit, and inside each era (a run of rows with one
// unit) as multiples of a step factor with the remainders aside.
#include <algorithm>

#include "coders/mathcodec/model/expressions.h"
#include "coders/mathcodec/slots/numeric_plan.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

namespace {

// Share of rows whose ticks must print back for a slot to be a chain slot.
constexpr double kExactShare = 0.9;
// Largest step factor tried and most rows of an era a trial looks at.
constexpr i64 kMaxStep = 4096;
constexpr u64 kTrialRows = 2048;
// A later step factor must be cheaper than the best by more than this.
constexpr double kStepGain = 0.000000001;

// The half-even candidate of one row: t = rint(x u), then t - 1 and t + 1;
// the first whose half-even print gives the value back.
bool even_tick(i64 bits, int fbits, i64 u, int dec, i64& tick) {
  const i64 t = nearest_tick(bits, u, fbits);
  tick = t;
  for (const i64 c : {t, wrap_sub(t, 1), wrap_add(t, 1)}) {
    if (tick_prints(bits, fbits, c, u, dec, true)) {
      tick = c;
      return true;
    }
  }
  return false;
}

// Ticks of a quantum float with the rounding the rows vote for; `exact`
// counts the rows that print back.
mcvec<i64> voted_ticks(NumState& st, int s, Fl& f, u64& exact) {
  const mcvec<i64>& v = st.col(s);
  mcvec<i64> up;
  mcvec<char> up_ok;
  exact_ticks_v(v, st.unit, f.bits, f.dec, up, up_ok);
  mcvec<i64> even(v.size());
  u64 even_exact = 0;
  u64 up_votes = 0;
  u64 even_votes = 0;
  for (u64 r = 0; r < v.size(); ++r) {
    const i64 u = st.unit[r];
    even_exact += even_tick(v[r], f.bits, u, f.dec, even[r]) ? 1 : 0;
    const i64 t = nearest_tick(v[r], u, f.bits);
    up_votes += tick_prints(v[r], f.bits, t, u, f.dec, false) ? 1 : 0;
    even_votes += tick_prints(v[r], f.bits, t, u, f.dec, true) ? 1 : 0;
  }
  if (up_votes < even_votes) {
    f.even = 1;
    exact = even_exact;
    return even;
  }
  exact = static_cast<u64>(std::count(up_ok.begin(), up_ok.end(), 1));
  return up;
}

// tick div k rounded down. Ticks known to lie in 0..2^32 - 1 take the
// multiply-high form, exact for them.
i64 quot(i64 tick, i64 k, bool fits32) {
  if (k == 1) return tick;
  if (!fits32) return tv::floor_div(tick, k);
  const unsigned __int128 m = ~u64{0} / static_cast<u64>(k) + 1;
  return static_cast<i64>((static_cast<unsigned __int128>(static_cast<u64>(tick)) * m) >> 64);
}

// One chain slot's quotients and remainders by k over a trial's rows.
struct Split {
  mcvec<i64> q;
  mcvec<i64> rem;
};

Split split_ticks(const NumState& st, int s, i64 k, u64 e0, u64 e1) {
  const mcvec<i64>& t = st.ticks.at(s);
  const bool fits = st.fits32.at(s);
  Split out;
  for (u64 r = e0; r < e1; ++r) {
    const i64 q = quot(t[r], k, fits);
    out.q.push_back(q);
    out.rem.push_back(wrap_sub(t[r], wrap_mul(k, q)));
  }
  return out;
}

// What a chain slot leaves to code at step factor k, by its relation to the
// other chain slots' quotients (kind 0, its own delta, without relations).
mcvec<i64> residual(const std::map<int, Split>& parts, int s, const RelDesc& rel) {
  const mcvec<i64>& q = parts.at(s).q;
  const u64 n = q.size();
  mcvec<i64> out;
  if (rel.kind == 0 || rel.kind == 1) {
    const mcvec<i64>& base = rel.kind == 0 ? q : parts.at(rel.a).q;
    for (u64 i = 0; i + 1 < n; ++i) out.push_back(wrap_sub(q[i + 1], base[i]));
    return out;
  }
  const mcvec<i64>& qa = parts.at(rel.a).q;
  const mcvec<i64>* qb = rel.kind >= 3 ? &parts.at(rel.b).q : nullptr;
  for (u64 i = 0; i < n; ++i) {
    if (rel.kind == 2) out.push_back(wrap_sub(q[i], qa[i]));
    if (rel.kind == 3) out.push_back(wrap_sub(q[i], std::max(qa[i], (*qb)[i])));
    if (rel.kind == 4) out.push_back(wrap_sub(std::min(qa[i], (*qb)[i]), q[i]));
  }
  return out;
}

// Bits of the chain slots at step factor k over rows e0..e1 - 1, each slot
// by its relation in `rels` (its own delta when it has none).
double step_cost(const NumState& st, const std::map<int, RelDesc>& rels, i64 k, u64 e0, u64 e1) {
  std::map<int, Split> parts;
  for (const int s : st.chain_slots) parts[s] = split_ticks(st, s, k, e0, e1);
  double bits = 0;
  for (const int s : st.chain_slots) {
    const auto it = rels.find(s);
    bits += scost(residual(parts, s, it == rels.end() ? RelDesc{} : it->second));
    if (k >= 2) bits += scost(parts.at(s).rem);
  }
  return bits;
}

// Per row, the step factor of its era: the divisor of the era's unit (up
// to kMaxStep) that codes the era's first kTrialRows rows cheapest.
mcvec<i64> era_steps(const NumState& st, const std::map<int, RelDesc>& rels) {
  mcvec<i64> g(st.rows, 1);
  for (u64 e = 0; e + 1 < st.eras.size(); ++e) {
    const u64 e0 = st.eras[e];
    const u64 e1 = st.eras[e + 1];
    const u64 end = std::min(e1, e0 + kTrialRows);
    const i64 u = st.unit[e0];
    i64 best_k = 1;
    double best = step_cost(st, rels, 1, e0, end);
    for (i64 k = 2; k <= std::min(u, kMaxStep); ++k) {
      if (u % k != 0) continue;
      const double c = step_cost(st, rels, k, e0, end);
      if (c < best - kStepGain) {
        best = c;
        best_k = k;
      }
    }
    std::fill(g.begin() + static_cast<std::ptrdiff_t>(e0), g.begin() + static_cast<std::ptrdiff_t>(e1), best_k);
  }
  return g;
}

}  // namespace

void plan_exact_chains(NumState& st) {
  for (const int s : st.quantum_floats) {
    Fl& f = st.facts[s];
    u64 exact = 0;
    mcvec<i64> t = voted_ticks(st, s, f, exact);
    if (static_cast<double>(exact) / static_cast<double>(st.rows) >= kExactShare) {
      st.ticks[s] = std::move(t);
      st.chain_slots.push_back(s);
    }
  }
}

void plan_step_factors(NumState& st) {
  if (st.chain_slots.empty()) return;
  st.eras = {0};
  for (u64 r = 1; r < st.rows; ++r) {
    if (st.unit[r] != st.unit[r - 1]) st.eras.push_back(r);
  }
  st.eras.push_back(st.rows);
  for (const int s : st.chain_slots) {
    const mcvec<i64>& t = st.ticks.at(s);
    st.fits32[s] = std::all_of(t.begin(), t.end(), [](i64 v) { return v >= 0 && v <= 0xFFFFFFFF; });
  }
  apply_grid(st, era_steps(st, {}));
}

void apply_grid(NumState& st, const mcvec<i64>& g) {
  st.steps = g;
  // Keys past the units' belong to the grid: a new grid replaces them.
  if (st.lat_keys.size() > st.z_keys) st.lat_keys.resize(st.z_keys);
  if (st.key_exps.size() > st.z_keys) st.key_exps.resize(st.z_keys);
  const mcvec<tv::Key> unit_keys = st.lat_keys;
  std::erase_if(st.out.lats, [](const LatP& l) { return l.id == 2; });
  const bool grid = std::any_of(g.begin(), g.end(), [](i64 v) { return v > 1; });
  const tv::Key g_key{.kind = 4, .a = st.cls, .b = 2};
  if (grid) {
    st.out.lats.push_back(LatP{2, false, g, {}, {}, {}, "g"});
    st.lat_col(2) = g;
    st.lat_keys.push_back(g_key);
    st.key_exps.push_back(-1);
  }
  for (const int s : st.chain_slots) {
    const Fl& f = st.facts.at(s);
    tv::TStage a;
    a.type = 8;
    a.flag = !grid;
    a.a = st.c;
    a.byte1 = f.bits;
    a.byte2 = f.dec;
    a.byte3 = f.even;
    a.keys = unit_keys;
    st.base[s] = {a};
    mcvec<i64> t = st.ticks.at(s);
    if (grid) {
      tv::TStage b;
      b.type = 10;
      b.flag = true;
      b.keys = {g_key};
      st.base[s].push_back(b);
      for (u64 r = 0; r < t.size(); ++r) t[r] = tv::floor_div(t[r], g[r]);
    }
    put_col(st, s, t);
    st.groups[s] = -1;
  }
}

void refine_step_factors(NumState& st) {
  if (st.chain_slots.empty() || st.rels.empty()) return;
  const auto related = [&](int s) { return st.rels.count(s) != 0; };
  if (!std::all_of(st.chain_slots.begin(), st.chain_slots.end(), related)) return;
  const mcvec<i64> g = era_steps(st, st.rels);
  if (g == st.steps) return;
  apply_grid(st, g);
  for (const int s : st.related) st.kv_col(s) = st.tcols.at(s);
}

}  // namespace mc::m2::dtx
