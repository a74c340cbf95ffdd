// Context-key trials: whether splitting a slot's residual by another column pays.
#include "coders/mathcodec/search/context_keys.h"

#include <algorithm>
#include <utility>

#include "coders/mathcodec/model/stages.h"
#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

// Decides whether a residual gets cheaper when its rows are divided by the values of another
// column. try_ctx runs the given stages once, then prices one split per key on a copy of the
// residual and keeps the best that passes ctx_pays. try_ctx_screened first ranks larger key lists
// by a cheap entropy estimate over magnitude classes and hands at most two keys to try_ctx. The
// estimate reads context maps that ctx_groups keeps per thread. A cached map is matched by key and
// row count, not by content, so it must not outlive the columns it was built from.
thread_local CtxGroupCache* g_ctxg_p = nullptr;

CtxGroupCache& ctx_group_cache() { return mc_tls_obj(g_ctxg_p); }

namespace {

// A split needs 2 to this many distinct key values.
constexpr u64 kMaxKeyValues = 4000;
// Key values that get a context of their own.
constexpr u64 kMaxContexts = 32;
// Key ranges counted in the standing dense array.
constexpr u64 kDenseRange = 65536;
// Magnitude classes of zigzagged residuals: 0..15 and 21..80.
constexpr u64 kClassBins = 96;
// Context numbers run from 0 to 32, so a row beyond them stays zero and adds nothing to the split
// price.
constexpr u64 kContextRows = kMaxContexts + 2;

thread_local mcvec<u32>* g_dense_p = nullptr;

using ValueCounts = mcvec<std::pair<i64, u64>>;

// The distinct values of c with their counts, ascending by value; false
// once more than 4000 distinct values show. Dense counting in a standing
// zeroed array for narrow ranges, the thread's Counter otherwise.
bool count_values(const mcvec<i64>& c, ValueCounts& out) {
  out.clear();
  if (c.empty()) mcvec_out_of_range();
  const auto [lo, hi] = std::minmax_element(c.begin(), c.end());
  const i64 mn = *lo;
  // Unsigned subtraction gives the true distance even when the signed difference would overflow,
  // as between a very negative and a very positive value.
  if (static_cast<u64>(*hi) - static_cast<u64>(mn) < kDenseRange) {
    mcvec<u32>& dense = mc_tls_obj(g_dense_p);
    if (dense.empty()) dense.assign(kDenseRange, 0);
    for (const i64 v : c) ++dense.data()[static_cast<u64>(v) - static_cast<u64>(mn)];
    const u64 range = static_cast<u64>(*hi) - static_cast<u64>(mn) + 1;
    // Walking the range upwards yields pairs already sorted by value, and clearing each used cell
    // restores the zeroed state the next call relies on. The limit is therefore tested only after
    // the loop, never by leaving it early.
    for (u64 j = 0; j < range; ++j) {
      if (dense.data()[j] == 0) continue;
      out.emplace_back(static_cast<i64>(static_cast<u64>(mn) + j), dense.data()[j]);
      dense.data()[j] = 0;
    }
    return out.size() <= kMaxKeyValues;
  }
  Counter& ctr = counter();
  ctr.reset(c.size());
  for (const i64 v : c) {
    ctr.insert(v);
    if (ctr.used.size() > kMaxKeyValues) return false;
  }
  for (const u64 s : ctr.used) out.emplace_back(ctr.keys.data()[s], ctr.counts.data()[s]);
  // The counter's slots are not in value order, and callers need ascending values to settle ties.
  std::sort(out.begin(), out.end());
  return true;
}

// The first 32 values (all when fewer) by count, largest first, ties in
// increasing value; `counts` ascending by value.
mcvec<i64> frequent_values(ValueCounts counts) {
  // Stability makes the smaller value win a tie: (3,5), (7,9), (8,5) gives 7, 3, 8.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  mcvec<i64> top;
  for (u64 j = 0; j < counts.size() && j < kMaxContexts; ++j) top.push_back(counts.data()[j].first);
  return top;
}

tv::TStage split_stage(const tv::Key& key, mcvec<i64> values) {
  tv::TStage st;
  st.type = 7;
  st.keys = {key};
  std::sort(values.begin(), values.end());
  st.list_b = std::move(values);
  return st;
}

// The residual of `st` on `col` and the summed stage prices.
double residual_of(Sand& sb, const mcvec<tv::TStage>& st, mcvec<i64>& x) {
  // Each stage rewrites x in place and the next works on that result, so the order of the list
  // matters.
  double sum = 0;
  for (const tv::TStage& s : st) sum += apply_stage(sb, s, x);
  return sum;
}

std::array<int, 5> key_id(const tv::Key& k) { return {k.kind, k.a, k.b, k.c, k.d}; }

// -c x log2(c / total) summed over the non-zero counts.
double entropy_bits(const u64* counts, u64 bins, u64 total) {
  // Counts 2 and 2 of 4 cost 2 bits each, 4 in all; a single filled bin costs nothing. Zero bins
  // are skipped since their logarithm is infinite.
  double h = 0;
  const auto t = static_cast<double>(total);
  for (u64 j = 0; j < bins; ++j) {
    if (counts[j] == 0) continue;
    const auto c = static_cast<double>(counts[j]);
    h -= c * dmath::log2(c / t);
  }
  return h;
}

}  // namespace

// With an unsplit price of 1000, the first split must cost less than 990. If it costs 950, the
// next must get below 940, so later keys face a rising bar.
bool ctx_pays(double best, double unsplit, double u) { return best - 0.01 * unsplit > u; }

mcvec<tv::TStage> try_ctx(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col,
                          const mcvec<tv::Key>& keys) {
  mcvec<i64> residual = col;
  const double sum = residual_of(sb, st, residual);
  if (keys.empty()) return st;
  const double unsplit = scost(residual) + sum;
  double best = unsplit;
  tv::TStage chosen;
  bool have = false;
  ValueCounts counts;
  for (const tv::Key& key : keys) {
    const mcvec<i64>& c = sb.fwd.model.rI(key);
    if (c.size() != col.size()) continue;
    if (!count_values(c, counts) || counts.size() < 2) continue;
    tv::TStage split = split_stage(key, frequent_values(counts));
    mcvec<i64> y = residual;
    // The full price is the split stage itself, the earlier stages and what remains in y. The
    // stage changes y, hence a fresh copy per key.
    const double u = apply_stage(sb, split, y) + sum + scost(y);
    if (ctx_pays(best, unsplit, u)) {
      chosen = std::move(split);
      have = true;
      best = u;
    }
  }
  mcvec<tv::TStage> out = st;
  if (have) out.push_back(std::move(chosen));
  return out;
}

const CtxGroups& ctx_groups(Sand& sb, const tv::Key& k, u64 n) {
  // The reference stays valid while other keys are added, as std::map does not move its entries.
  // An entry that is not ok never counts as a hit and is worked out again on the next call.
  CtxGroups& g = ctx_group_cache()[key_id(k)];
  if (g.ok && g.ctx.size() == n) return g;
  g = CtxGroups{};
  const mcvec<i64>& c = sb.fwd.model.rI(k);
  if (c.size() != n) return g;
  ValueCounts counts;
  if (!count_values(c, counts) || counts.size() < 2) return g;
  const mcvec<i64> top = frequent_values(counts);
  g.ng = counts.size() <= kMaxContexts ? counts.size() : kMaxContexts + 1;
  // Ascending (value, rank) pairs of the listed values, for the row lookup.
  mcvec<std::pair<i64, u8>> ranks;
  for (u64 j = 0; j < top.size(); ++j) ranks.emplace_back(top.data()[j], static_cast<u8>(j));
  std::sort(ranks.begin(), ranks.end());
  g.ctx.resize(n);
  for (u64 r = 0; r < n; ++r) {
    const i64 v = c.data()[r];
    // Rank 0 is the lowest possible, so the search lands on the pair of v if it is listed. A miss
    // can happen only with more than 32 distinct values, and then top.size() is 32, the shared
    // context.
    const auto at = std::lower_bound(ranks.begin(), ranks.end(), std::make_pair(v, u8{0}));
    g.ctx.data()[r] = at != ranks.end() && at->first == v ? at->second : static_cast<u8>(top.size());
  }
  g.ok = true;
  return g;
}

mcvec<tv::TStage> try_ctx_screened(Sand& sb, const mcvec<tv::TStage>& st, const mcvec<i64>& col,
                                   const mcvec<tv::Key>& keys) {
  mcvec<i64> residual = col;
  residual_of(sb, st, residual);
  const u64 n = residual.size();
  // Once a stage has changed the row count, residual rows no longer line up with key rows.
  if (n < 16 || n != col.size()) return st;
  if (keys.size() <= 2) return try_ctx(sb, st, col, keys);
  mcvec<u8> cls(n);
  mcvec<u64> hist(kClassBins);
  for (u64 r = 0; r < n; ++r) {
    cls.data()[r] = static_cast<u8>(tv::class_of_magnitude(ZigZag(residual.data()[r])));
    ++hist.data()[cls.data()[r]];
  }
  const double h = entropy_bits(hist.data(), kClassBins, n);
  mcvec<std::pair<double, u64>> kept;
  mcvec<u64> table(kContextRows * kClassBins);
  for (u64 i = 0; i < keys.size(); ++i) {
    const CtxGroups& g = ctx_groups(sb, keys.data()[i], n);
    if (!g.ok) continue;
    std::fill(table.begin(), table.end(), 0);
    // One row of 96 bins per context: context 2 with class 5 counts in cell 197.
    for (u64 r = 0; r < n; ++r) ++table.data()[g.ctx.data()[r] * kClassBins + cls.data()[r]];
    double split = 0;
    for (u64 x = 0; x < kContextRows; ++x) {
      const u64* row = table.data() + x * kClassBins;
      u64 rows = 0;
      u64 used = 0;
      for (u64 j = 0; j < kClassBins; ++j) {
        rows += row[j];
        used += row[j] != 0 ? 1 : 0;
      }
      // Splitting alone can never raise the entropy, so each filled context also pays 32 plus 6
      // per class used. A context with 3 classes adds 50, which holds back keys that merely
      // scatter the rows.
      if (rows != 0) split += entropy_bits(row, kClassBins, rows) + 6.0 * static_cast<double>(used) + 32;
    }
    const double saving = h - split;
    if (saving > 0) kept.emplace_back(saving, i);
  }
  if (kept.empty()) return st;
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  // The stronger key goes first, so the second must beat its price by the margin in ctx_pays.
  mcvec<tv::Key> best = {keys.data()[kept.data()[0].second]};
  if (kept.size() > 1) best.push_back(keys.data()[kept.data()[1].second]);
  return try_ctx(sb, st, col, best);
}

}  // namespace mc::m2::dtx
