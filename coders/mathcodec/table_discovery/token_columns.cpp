// Token column planning of table cells and field values.
#include "coders/mathcodec/table_discovery/token_columns.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "coders/mathcodec/model/class_streams.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/search/context_keys.h"
#include "coders/mathcodec/search/token_modes.h"
#include "coders/mathcodec/stream/cost_estimates.h"
#include "coders/mathcodec/table_discovery/column_dependencies.h"

namespace mc::m2::dtx {

namespace {

constexpr double kNoPlan = 1e300;
// Above any finite plan's cost, so that at the cheapest tier a mode-3 plan wins.
constexpr double kAnyPlan = 1e299;
// Fixed charges of a mode-3 plan: dictionary size, terminator, cluster count.
constexpr double kDictBits = 24;
constexpr double kPlanBits = 8;
// A cluster's own table header and a context map entry.
constexpr double kClusterBits = 16;
constexpr double kMapEntryBits = 16;
// The blank counts column's own flag.
constexpr double kPadBits = 8;

// The byte values counted under one context or cluster, in value order,
// with their counts.
using SymCounts = mcvec<std::pair<int, u64>>;

// Bits of a count list in symbol order: the byte estimate of its symbols
// over their span, plus `extra`; 3 for no symbols.
double counts_cost(const SymCounts& counts, double extra) {
  if (counts.empty()) return 3;
  mcvec<u32> c;
  u64 total = 0;
  for (const auto& [sym, n] : counts) {
    c.push_back(static_cast<u32>(n));
    total += n;
  }
  const u64 span = static_cast<u64>(counts.back().first - counts.front().first);
  return bits_tail(c.data(), c.size(), total, span, true) + 1 + extra;
}

SymCounts merged(const SymCounts& a, const SymCounts& b) {
  SymCounts out;
  u64 i = 0;
  u64 j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      out.push_back(a[i++]);
    } else if (i == a.size() || b[j].first < a[i].first) {
      out.push_back(b[j++]);
    } else {
      out.emplace_back(a[i].first, a[i].second + b[j].second);
      ++i;
      ++j;
    }
  }
  return out;
}

struct Cluster {
  SymCounts counts;
  mcvec<int> members;
  double cost = 0;
  bool active = true;
};

// Merges the contexts' clusters greedily, the pair of largest positive
// saving first (the earliest pair on a tie), until no merge saves bits.
void merge_clusters(mcvec<Cluster>& cl) {
  const u64 k = cl.size();
  mcvec<double> gain(k * k, 0);
  const auto pair_gain = [&](u64 i, u64 j) {
    gain[i * k + j] = cl[i].cost + cl[j].cost - counts_cost(merged(cl[i].counts, cl[j].counts), kClusterBits);
  };
  for (u64 i = 0; i < k; ++i) {
    for (u64 j = i + 1; j < k; ++j) pair_gain(i, j);
  }
  for (;;) {
    double best = 0;
    u64 bi = k;
    u64 bj = k;
    for (u64 i = 0; i < k; ++i) {
      if (!cl[i].active) continue;
      for (u64 j = i + 1; j < k; ++j) {
        if (cl[j].active && gain[i * k + j] > best) {
          best = gain[i * k + j];
          bi = i;
          bj = j;
        }
      }
    }
    if (bi == k) return;
    Cluster& into = cl[bi];
    into.counts = merged(into.counts, cl[bj].counts);
    into.members.insert(into.members.end(), cl[bj].members.begin(), cl[bj].members.end());
    into.cost = counts_cost(into.counts, kClusterBits);
    cl[bj].active = false;
    for (u64 o = 0; o < k; ++o) {
      if (o == bi || !cl[o].active) continue;
      if (o < bi) {
        pair_gain(o, bi);
      } else {
        pair_gain(bi, o);
      }
    }
  }
}

// The clustered plan's map and costs from the per-context counts.
void cluster_plan(const mcvec<SymCounts>& ctx_counts, Dict1Plan& plan) {
  mcvec<Cluster> cl;
  for (int c = 0; c < tv::kTokenContexts; ++c) {
    if (ctx_counts[static_cast<u64>(c)].empty()) continue;
    Cluster one;
    one.counts = ctx_counts[static_cast<u64>(c)];
    one.members.push_back(c);
    one.cost = counts_cost(one.counts, kClusterBits);
    cl.push_back(std::move(one));
  }
  merge_clusters(cl);
  mcvec<const Cluster*> kept;
  for (const Cluster& c : cl) {
    if (c.active) kept.push_back(&c);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Cluster* a, const Cluster* b) { return a->members.size() > b->members.size(); });
  plan.clusters = static_cast<u32>(kept.size());
  for (u64 number = 0; number < kept.size(); ++number) {
    const Cluster& c = *kept[number];
    // Cluster 0's contexts are the map's default and cost nothing.
    if (number > 0) plan.cost += kMapEntryBits * static_cast<double>(c.members.size());
    for (const int m : c.members) plan.context_map[static_cast<u64>(m)] = static_cast<u32>(number);
    plan.cost += c.cost;
  }
}

// The unclustered plan's cost: one count list over all contexts.
double single_table_cost(const mcvec<SymCounts>& ctx_counts) {
  std::array<u64, 256> sum{};
  for (const SymCounts& counts : ctx_counts) {
    for (const auto& [sym, n] : counts) sum[static_cast<u64>(sym)] += n;
  }
  SymCounts all;
  for (int s = 0; s < 256; ++s) {
    if (sum[static_cast<u64>(s)] != 0) all.emplace_back(s, sum[static_cast<u64>(s)]);
  }
  return counts_cost(all, 0);
}

// The index column's pipeline: searched, tried against each extra stage,
// then given a context split when one pays.
Pipe index_pipe(Sand& sb, const mcvec<i64>& index, const mcvec<tv::Key>& keys, const mcvec<tv::TStage>* extra,
                const CandGen& gen, int tier) {
  static const mcvec<tv::TStage> kNone;
  Pipe p = search_pipeline_x(sb, index, kNone, kNone, &gen, tier > 0 ? 6 : 2);
  if (extra != nullptr && !extra->empty()) {
    double best = pipe_cost_ext(sb, p.stages, index);
    for (const tv::TStage& s : *extra) {
      Pipe q = search_pipeline_x(sb, index, kNone, mcvec<tv::TStage>{s}, &gen, 2);
      const double c = pipe_cost_ext(sb, q.stages, index);
      if (c < best) {
        best = c;
        p = std::move(q);
      }
    }
  }
  p.stages = try_ctx_screened(sb, p.stages, index, keys);
  return p;
}

// The plain mode: the cheapest estimate of modes 0 .. modes - 1 (the lower
// on a tie), on every (n / cap)-th text when the column holds more than
// twice the thread's cap, scaled to the whole column.
std::pair<int, double> plain_mode(const mcvec<std::string>& texts, int modes) {
  const u64 n = texts.size();
  const u64 cap = g_tok_cap;
  const mcvec<std::string>* costed = &texts;
  mcvec<std::string> sample;
  double scale = 1;
  if (cap != 0 && 2 * cap < n) {
    for (u64 i = 0; i < n; i += n / cap) sample.push_back(texts[i]);
    costed = &sample;
    scale = static_cast<double>(n) / static_cast<double>(sample.size());
  }
  int best = 0;
  double best_cost = kNoPlan;
  for (int mode = 0; mode < modes; ++mode) {
    const double c = token_mode_cost(*costed, mode) * scale;
    if (c < best_cost) {
      best = mode;
      best_cost = c;
    }
  }
  return {best, best_cost};
}

}  // namespace

Dict1Plan dict1_plan(const mcvec<std::string>& texts, bool cluster) {
  mcvec<i64> index;
  index.reserve(texts.size());
  mcvec<std::string_view> dict;
  std::unordered_map<std::string_view, i64> seen;
  std::array<bool, 256> used{};
  for (const std::string& t : texts) {
    const auto [it, fresh] = seen.emplace(t, static_cast<i64>(dict.size()));
    if (!fresh) {
      index.push_back(it->second + 1);
      continue;
    }
    index.push_back(0);
    dict.push_back(t);
    for (const char ch : t) used[static_cast<u8>(ch)] = true;
  }
  Dict1Plan plan;
  const auto free_byte = std::find(used.begin(), used.end(), false);
  if (free_byte == used.end()) return plan;
  plan.terminator = static_cast<u32>(free_byte - used.begin());
  // Each entry's bytes under the byte before it, then the terminator.
  std::array<std::array<u64, 256>, tv::kTokenContexts> counts{};
  for (const std::string_view entry : dict) {
    int ctx = tv::kEntryStart;
    for (const char ch : entry) {
      const u8 b = static_cast<u8>(ch);
      ++counts[static_cast<u64>(ctx)][b];
      ctx = b;
    }
    ++counts[static_cast<u64>(ctx)][plan.terminator];
  }
  mcvec<SymCounts> ctx_counts(tv::kTokenContexts);
  for (int c = 0; c < tv::kTokenContexts; ++c) {
    for (int s = 0; s < 256; ++s) {
      const u64 m = counts[static_cast<u64>(c)][static_cast<u64>(s)];
      if (m != 0) ctx_counts[static_cast<u64>(c)].emplace_back(s, m);
    }
  }
  plan.context_map.assign(tv::kTokenContexts, 0);
  plan.cost = scost(index) + kDictBits + kPlanBits;
  if (cluster) {
    cluster_plan(ctx_counts, plan);
  } else {
    plan.clusters = 1;
    plan.cost += single_table_cost(ctx_counts);
  }
  return plan;
}

void plan_token(Sand& sb, tv::Slot& slot, const mcvec<std::string>& texts, const mcvec<tv::Key>& keys,
                mcvec<i64>& ids, mcvec<i64>& index, const mcvec<tv::TStage>* extra, int tier) {
  const u64 n = texts.size();
  const bool line_feed =
      std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  double best = kAnyPlan;
  slot.tok_mode = 0;
  if (tier > 0) std::tie(slot.tok_mode, best) = plain_mode(texts, line_feed ? 2 : 3);
  slot.stages.clear();
  mcvec<std::string> middles;
  mcvec<i64> pads;
  if (tier >= 2) tv::split_pads(texts, middles, pads);
  const bool padded = std::any_of(pads.begin(), pads.end(), [](i64 p) { return p != 0; });
  const CandGen gen = bucket_cands(n);
  for (int pass = 0; pass < (padded ? 2 : 1); ++pass) {
    const mcvec<std::string>& words = pass == 0 ? texts : middles;
    const Dict1Plan plan = dict1_plan(words, tier > 0);
    if (plan.cost >= kNoPlan) continue;
    tv::Slot trial = slot;
    trial.tok_mode = 3;
    trial.tok_byte = static_cast<int>(plan.terminator);
    trial.tok_ctx = static_cast<int>(plan.clusters);
    trial.ctx_map.assign(plan.context_map.begin(), plan.context_map.end());
    trial.stages.clear();
    trial.stages2.clear();
    trial.tok_flags = pass;
    mcvec<mcvec<i64>> streams;
    mcvec<i64> row_ids;
    tv::dict1_forward(trial, words, streams, &row_ids);
    const mcvec<i64>& idx = streams[0];
    Pipe p = index_pipe(sb, idx, keys, extra, gen, tier);
    double g = plan.cost - scost(idx) + pipe_cost(sb, p.stages, idx);
    Pipe pad_pipe;
    if (pass == 1) {
      static const mcvec<tv::TStage> kNone;
      pad_pipe = search_pipeline_x(sb, pads, kNone, kNone, &gen, 6);
      pad_pipe.stages = try_ctx_screened(sb, pad_pipe.stages, pads, keys);
      g += pipe_cost(sb, pad_pipe.stages, pads) + kPadBits;
    }
    if (!(g < best)) continue;
    trial.stages = std::move(p.stages);
    trial.stages2 = std::move(pad_pipe.stages);
    slot = std::move(trial);
    ids = std::move(row_ids);
    pipe_cost(sb, slot.stages, idx, &index);
    best = g;
  }
}

}  // namespace mc::m2::dtx
