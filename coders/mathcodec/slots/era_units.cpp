// Latent units by era: the level of the integer chain group's quantum per
// row ("F") and a per-row denominator of the quantum floats ("den"), each
// the cheapest path through a lattice of its candidate levels, and the
// per-row unit the exact chains convert float values with.
#include <algorithm>
#include <set>

#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/slots/numeric_plan.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

namespace {

// Bits charged to a row a level does not fit, and to every change of level.
constexpr double kMiss = 24;
constexpr double kSwitch = 16;
constexpr double kNever = 1e300;
// Added per level so that ties go to the lower level.
constexpr double kTie = 0.000001;
// Fixed charge of the F latent besides its runs.
constexpr double kLatentBits = 32;

enum LatentId { kF = 0, kDen = 1 };

// Adds kMiss to column k of `cost` (rows x K) in every row where some
// quantum float prints back exactly at none of `units` (unit columns).
void charge_misses(NumState& st, const mcvec<mcvec<i64>>& units, u64 K, u64 k, mcvec<double>& cost) {
  mcvec<i64> ticks;
  mcvec<char> exact;
  for (const int s : st.quantum_floats) {
    const Fl& f = st.facts.at(s);
    mcvec<char> any(st.rows, 0);
    for (const mcvec<i64>& unit : units) {
      exact_ticks_v(st.col(s), unit, f.bits, f.dec, ticks, exact);
      for (u64 r = 0; r < st.rows; ++r) any[r] = static_cast<char>(any[r] | exact[r]);
    }
    for (u64 r = 0; r < st.rows; ++r) {
      if (!any[r]) cost[r * K + k] += kMiss;
    }
  }
}

// The F lattice: per row and level, the group slots' saving of the level's
// step (or a miss when a value is not a multiple of it) and the quantum
// floats' misses at the level.
mcvec<double> f_costs(NumState& st) {
  const mcvec<i64>& R = st.chain.ratios;
  const u64 L = R.size();
  mcvec<double> cost(st.rows * L, 0.0);
  const mcvec<i64> one{1};
  const mcvec<i64>& mults = st.M_chain && !st.M.empty() ? st.M : one;
  for (u64 i = 0; i < L; ++i) {
    const auto step = static_cast<u64>(R[i] * st.chain.q);
    const double saving = dmath::log2(static_cast<double>(R[i]));
    for (const int s : st.chain.slots) {
      const mcvec<i64>& col = st.col(s);
      for (u64 r = 0; r < st.rows; ++r) {
        const i64 v = col[r];
        const u64 mag = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
        cost[r * L + i] += (mag % step != 0 ? kMiss : 0.0) - saving;
      }
    }
    mcvec<mcvec<i64>> units;
    for (const i64 m : mults) units.push_back(mcvec<i64>(st.rows, wrap_mul(R[i], m)));
    charge_misses(st, units, L, i, cost);
  }
  for (u64 r = 0; r < st.rows; ++r) {
    for (u64 i = 0; i < L; ++i) cost[r * L + i] += static_cast<double>(i) * kTie;
  }
  return cost;
}

// Bits of storing a per-row latent: its runs' lengths and values.
double runs_cost(const mcvec<i64>& v) {
  mcvec<i64> lengths;
  mcvec<i64> values;
  for (u64 r = 0; r < v.size(); ++r) {
    if (r == 0 || v[r] != v[r - 1]) {
      lengths.push_back(0);
      values.push_back(v[r]);
    }
    ++lengths.back();
  }
  return m2::scost(lengths) + m2::scost(values);
}

LatP int_latent(int id, const mcvec<i64>& vals, const char* name) {
  LatP lat;
  lat.id = id;
  lat.fl = false;
  lat.vals = vals;
  lat.name = name;
  return lat;
}

void reject_f(NumState& st) {
  st.chain.slots.clear();
  st.chain.valid = false;
  st.M.clear();
  st.M_chain = false;
  st.lat_col(kF).clear();
}

void plan_denominators(NumState& st) {
  if (!st.f_ok) {
    std::map<i64, u64> counts;
    maximal_under_divisibility(st.wq, mcvec<i64>(st.W, 1), 1, {1}, st.M, counts);
    st.M_chain = false;
  }
  if (st.M.empty()) return;
  std::sort(st.M.begin(), st.M.end());
  const u64 K = st.M.size();
  mcvec<double> cost(st.rows * K, 0.0);
  for (u64 k = 0; k < K; ++k) {
    mcvec<i64> unit(st.rows);
    for (u64 r = 0; r < st.rows; ++r) unit[r] = wrap_mul(st.M[k], st.f_unit[r]);
    charge_misses(st, {unit}, K, k, cost);
    for (u64 r = 0; r < st.rows; ++r) cost[r * K + k] += static_cast<double>(k) * kTie;
  }
  mcvec<double> trans(K * K, kSwitch);
  for (u64 k = 0; k < K; ++k) trans[k * K + k] = 0;
  mcvec<int> path;
  viterbi(cost, st.rows, K, trans, path);
  st.den.resize(st.rows);
  for (u64 r = 0; r < st.rows; ++r) st.den[r] = st.M[static_cast<u64>(path[r])];
  if (std::all_of(st.den.begin(), st.den.end(), [&](i64 d) { return d == st.den[0]; })) {
    st.c = st.den[0];
    return;
  }
  st.den_ok = true;
  st.out.lats.push_back(int_latent(kDen, st.den, "den"));
  st.lat_col(kDen) = st.den;
}

// The latent keys (den before F) and the unit c x den x F per row.
void build_unit(NumState& st) {
  st.lat_keys.clear();
  st.key_exps.clear();
  if (st.den_ok) {
    st.lat_keys.push_back({4, st.cls, kDen});
    st.key_exps.push_back(1);
  }
  if (st.f_ok) {
    st.lat_keys.push_back({4, st.cls, kF});
    st.key_exps.push_back(1);
  }
  st.unit.assign(st.rows, st.c);
  for (u64 r = 0; r < st.rows; ++r) {
    if (st.den_ok) st.unit[r] = wrap_mul(st.unit[r], st.den[r]);
    if (st.f_ok) st.unit[r] = wrap_mul(st.unit[r], st.f_unit[r]);
  }
  st.z_keys = st.lat_keys.size();
}

}  // namespace

void plan_f_latent(NumState& st) {
  const ChainGroup& g = st.chain;
  const u64 L = g.ratios.size();
  if (!st.quantum_floats.empty()) {
    const std::set<i64> allowed(g.ratios.begin(), g.ratios.end());
    std::map<i64, u64> counts;
    maximal_under_divisibility(st.wq, window_gcds(st.col(g.slots[0])), g.q, allowed, st.M, counts);
    st.M_chain = true;
  } else {
    st.M.clear();
  }
  mcvec<double> trans(L * L, 0.0);
  for (u64 i = 0; i < L; ++i) {
    for (u64 j = 0; j < L; ++j) trans[i * L + j] = j == i ? 0.0 : (j > i ? kSwitch : kNever);
  }
  mcvec<int> path;
  viterbi(f_costs(st), st.rows, L, trans, path);
  mcvec<i64> F(st.rows);
  for (u64 r = 0; r < st.rows; ++r) F[r] = g.ratios[static_cast<u64>(path[r])];
  const double side = runs_cost(F) + kLatentBits;
  st.lat_col(kF) = F;

  tv::TStage by_f;
  by_f.type = 9;
  by_f.flag = true;
  by_f.a = g.q;
  by_f.keys = {{4, st.cls, kF}};
  double gain = 0;
  for (const int s : g.slots) {
    Pipe generic = st.search(st.col(s), {}, &st.bucket);
    Pipe with = st.search(st.col(s), {by_f}, &st.bucket);
    gain += generic.cost - with.cost;
    st.f_generic[s] = std::move(generic);
    st.f_with[s] = std::move(with);
  }
  if (gain > side) {
    st.f_ok = true;
    st.out.lats.push_back(int_latent(kF, F, "F"));
    st.f_unit = std::move(F);
  } else {
    reject_f(st);
  }
}

void plan_den(NumState& st) {
  if (!st.f_ok) st.f_unit.assign(st.rows, 1);
  if (!st.quantum_floats.empty()) plan_denominators(st);
  build_unit(st);
}

}  // namespace mc::m2::dtx
