// Slot relations and coding order: price-like slots coded against slots of
// their group coded before them (previous row, same row, above the larger
// or below the smaller of two), an order chosen by a search over subsets,
// and each related slot's final pipeline with its relations on offer.
#include <algorithm>

#include "coders/mathcodec/model/expressions.h"
#include "coders/mathcodec/slots/numeric_plan.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

namespace {

// Most related slots the subset search orders: 2^7 subsets.
constexpr u64 kMaxOrdered = 7;

// The cheapest relation of one related slot and its bits.
struct RelCost {
  double cost = 1e300;
  RelDesc rel;
};

// rel_cost per (related slot index, mask of coded related slots).
using RelMemo = std::map<std::pair<u64, u64>, RelCost>;

tv::Key key(int kind, int cls, int b) {
  tv::Key k;
  k.kind = kind;
  k.a = cls;
  k.b = b;
  return k;
}

tv::TStage stage(int type, mcvec<tv::Key> keys) {
  tv::TStage st;
  st.type = type;
  st.keys = std::move(keys);
  return st;
}

tv::TStage extremum(int mode, mcvec<tv::Key> keys) {
  tv::TStage st = stage(13, std::move(keys));
  st.byte4 = mode;
  return st;
}

// Bits of one relation candidate on slot s's transformed column: residual,
// parameters and side streams; memoised for the whole planner call.
double cand_cost(NumState& st, int s, const tv::TStage& cand, const RelDesc& rel) {
  const std::array<int, 4> at = {s, rel.kind, rel.a, rel.b};
  const auto it = st.cand_memo.find(at);
  if (it != st.cand_memo.end()) return it->second;
  mcvec<i64> col = st.tcols.at(s);
  mcvec<mcvec<i64>> side;
  st.td.sand->fwd.forward(cand, col, side);
  double bits = scost(col) + pbits_of(cand);
  for (const auto& sd : side) bits += scost(sd);
  st.cand_memo[at] = bits;
  return bits;
}

// The cheapest relation of related slot j with the related slots in `mask`
// coded before it; the first of equal ones.
RelCost rel_cost(NumState& st, RelMemo& memo, u64 j, u64 mask) {
  const auto it = memo.find({j, mask});
  if (it != memo.end()) return it->second;
  mcvec<int> done;
  for (u64 i = 0; i < st.related.size(); ++i) {
    if ((mask >> i & 1) != 0) done.push_back(st.related[i]);
  }
  std::sort(done.begin(), done.end());
  const int s = st.related[j];
  mcvec<tv::TStage> cands;
  mcvec<RelDesc> rels;
  rel_cands(st, s, done, cands, &rels);
  RelCost best;
  for (u64 c = 0; c < cands.size(); ++c) {
    const double bits = cand_cost(st, s, cands[c], rels[c]);
    if (bits < best.cost) best = {bits, rels[c]};
  }
  memo[{j, mask}] = best;
  return best;
}

// The coding order of the related slots that codes them cheapest, each
// slot by its best relation to the ones before it; equal totals keep the
// smaller slot number as the last slot.
mcvec<u64> subset_order(NumState& st, RelMemo& memo) {
  const u64 n = st.related.size();
  mcvec<u64> by_slot(n);
  for (u64 i = 0; i < n; ++i) by_slot[i] = i;
  std::sort(by_slot.begin(), by_slot.end(), [&](u64 a, u64 b) { return st.related[a] < st.related[b]; });
  const u64 full = (u64{1} << n) - 1;
  mcvec<double> best(full + 1, 0);
  mcvec<u64> last(full + 1, 0);
  for (u64 mask = 1; mask <= full; ++mask) {
    bool found = false;
    for (const u64 j : by_slot) {
      if ((mask >> j & 1) == 0) continue;
      const u64 rest = mask & ~(u64{1} << j);
      const double v = best[rest] + rel_cost(st, memo, j, rest).cost;
      if (!found || v < best[mask]) {
        best[mask] = v;
        last[mask] = j;
        found = true;
      }
    }
  }
  mcvec<u64> order;
  for (u64 mask = full; mask != 0; mask &= ~(u64{1} << last[mask])) order.push_back(last[mask]);
  std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace

void put_col(NumState& st, int s, const mcvec<i64>& col) {
  if (st.tcols.count(s) == 0) st.tcol_order.push_back(s);
  st.tcols[s] = col;
}

void plan_bases(NumState& st) {
  if (st.f_ok) {
    for (const int s : st.chain.slots) {
      tv::TStage f = stage(9, {key(4, st.cls, 0)});
      f.flag = true;
      f.a = st.chain.q;
      st.base[s] = {f};
      const mcvec<i64>& v = st.col(s);
      mcvec<i64> q(v.size());
      for (u64 r = 0; r < v.size(); ++r) q[r] = tv::floor_div(v[r], wrap_mul(st.f_unit[r], st.chain.q));
      put_col(st, s, q);
    }
  }
  for (const int s : st.numeric) {
    if (st.fmt(s).type != 5 || st.base.count(s) != 0) continue;
    put_col(st, s, st.col(s));
    st.base[s] = {};
    st.groups[s] = st.fmt(s).decimals;
  }
}

void rel_cands(NumState& st, int s, const mcvec<int>& done, mcvec<tv::TStage>& out, mcvec<RelDesc>* rels) {
  const int g = st.groups[s];
  // Chain slots' ticks change unit between eras: their deltas and previous
  // rows are rescaled by the latent units.
  const bool units = g == -1 && !st.lat_keys.empty();
  const auto add = [&](tv::TStage cand, RelDesc rel) {
    out.push_back(std::move(cand));
    if (rels != nullptr) rels->push_back(rel);
  };
  tv::TStage own = stage(units ? 11 : 0, units ? st.lat_keys : mcvec<tv::Key>{});
  if (units) own.list_a = st.key_exps;
  add(own, {0, 0, 0});
  mcvec<int> peers;
  for (const int m : done) {
    if (st.groups[m] != g) continue;
    peers.push_back(m);
    tv::TStage prev = stage(12, {key(6, st.cls, m)});
    if (units) {
      prev.keys.insert(prev.keys.end(), st.lat_keys.begin(), st.lat_keys.end());
      prev.list_a = st.key_exps;
    }
    add(prev, {1, m, 0});
    add(extremum(2, {key(6, st.cls, m)}), {2, m, 0});
  }
  for (u64 i = 0; i < peers.size(); ++i) {
    for (u64 j = i + 1; j < peers.size(); ++j) {
      for (int mode = 0; mode <= 1; ++mode) {
        add(extremum(mode, {key(6, st.cls, peers[i]), key(6, st.cls, peers[j])}), {3 + mode, peers[i], peers[j]});
      }
    }
  }
}

void plan_order(NumState& st) {
  for (const int s : st.tcol_order) {
    if (st.groups.count(s) != 0) st.related.push_back(s);
  }
  for (const int s : st.related) {
    st.kv_col(s) = st.tcols.at(s);
    st.generic[s] = st.search(st.col(s), {}, &st.bucket);
  }
  st.order = st.related;
  const u64 n = st.related.size();
  if (n < 2 || n > kMaxOrdered) return;
  RelMemo memo;
  const mcvec<u64> order = subset_order(st, memo);
  st.order.clear();
  u64 mask = 0;
  for (const u64 j : order) {
    const int s = st.related[j];
    st.order.push_back(s);
    st.rels[s] = rel_cost(st, memo, j, mask).rel;
    mask |= u64{1} << j;
  }
}

void plan_related(NumState& st) {
  mcvec<int> done;
  for (const int s : st.order) {
    const CandGen rel_gen = [&](const mcvec<i64>& residual, mcvec<tv::TStage>& out) {
      rel_cands(st, s, done, out, nullptr);
      st.bucket(residual, out);
    };
    const Pipe planned = st.search(st.col(s), st.base[s], &rel_gen);
    const Pipe& generic = st.generic.at(s);
    const bool chain = std::find(st.chain_slots.begin(), st.chain_slots.end(), s) != st.chain_slots.end();
    // A chain slot's pipeline must start with its chain stages, which its
    // relations and the other chain slots' keys rely on.
    st.out.pipes[s] = generic.cost > planned.cost || chain ? planned.stages : generic.stages;
    done.push_back(s);
  }
}

void plan_group_slots(NumState& st) {
  if (!st.f_ok) return;
  for (const int s : st.chain.slots) {
    const auto generic = st.f_generic.find(s);
    const auto with_f = st.f_with.find(s);
    if (generic == st.f_generic.end() || with_f == st.f_with.end()) continue;
    if (generic->second.cost > with_f->second.cost) st.out.pipes[s] = with_f->second.stages;
  }
}

}  // namespace mc::m2::dtx
