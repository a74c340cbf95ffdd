// Derived slots: a slot coded as an expression of another.
#include "coders/mathcodec/slots/derived_slots.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/model/expressions.h"
#include "coders/mathcodec/numerics/deterministic_math.h"
#include "coders/mathcodec/slots/numeric_plan.h"

namespace mc::m2::dtx {

namespace {

// Most numeric slots (dates included) and fewest rows a class needs: more
// slots make the pairwise trials too many, fewer rows too few to pay for
// the stage.
constexpr u64 kDerivedMaxNumeric = 24;
constexpr u64 kDerivedMinRows = 100;
// The sample window and how far before it the source is copied.
constexpr u64 kDerivedWindow = 256;
constexpr u64 kLead = 260;
// A weekday number takes few values; they are counted on the first rows.
constexpr u64 kDistinctRows = 4000;
constexpr u64 kMaxWeekdayValues = 12;
// Share of rows within tolerance a candidate needs on the window, and a
// choice on all rows.
constexpr double kCandShare = 0.9;
constexpr double kAcceptShare = 0.97;
constexpr u64 kTopCands = 8;
// Predictions of this magnitude or more are none, as the stage's quantiser
// has it.
constexpr double kQuantLimit = 4e18;
constexpr int kMaxLag = 2;

// One candidate found on the window: its shares there and its node count.
struct DerivedCand {
  double within = 0;
  double exact = 0;
  int nodes = 0;
  DChoice c;
};

// Corrections cost little while the prediction is this close (units of
// the target's last digit).
i64 tolerance(int dec) {
  if (dec == 0) return 0;
  if (dec <= 2) return 1;
  if (dec <= 4) return 3;
  return 8;
}

double pow10d(int d) {
  double s = 1;
  for (int i = 0; i < d; ++i) s *= 10;
  return s;
}

struct Hits {
  u64 exact = 0;
  u64 within = 0;
};

// The planning state of one class: its slots by kind, their decimals and
// columns, raw and as real magnitudes.
struct Derive {
  Derive(TD& td_in, int cls_in) : td(td_in), cls(cls_in), k(td_in.sand->frame.classes[static_cast<u64>(cls_in)]) {}

  TD& td;
  int cls;
  const tv::Cls& k;
  mcvec<int> targets;  // integer, fixed and scaled decimal slots
  mcvec<int> dates;
  u64 numeric = 0;
  u64 n = 0;
  std::map<int, int> dec;
  std::map<int, mcvec<double>> real;
  u64 mid = 0;
  u64 len = 0;
  u64 src_start = 0;
  std::map<int, DChoice> derived;

  const mcvec<i64>& raw(int s) { return td.sand->fwd.model.values[static_cast<u64>(cls)][static_cast<u64>(s)]; }

  void classify() {
    for (int s = 0; s < k.nslots; ++s) {
      const tv::Fmt& f = slot_fmt(k, static_cast<u64>(s));
      if (f.exceptions != 0) continue;
      if (f.type == 0 || f.type == 1 || f.type == 5) {
        targets.push_back(s);
      } else if (f.type == 6) {
        dates.push_back(s);
      } else if (f.type != 7) {
        continue;
      }
      ++numeric;
    }
  }

  // Decimals and real magnitudes of the targets; the sample window.
  void prepare() {
    for (const int s : targets) {
      const tv::Fmt& f = slot_fmt(k, static_cast<u64>(s));
      const int d = f.type == 1 || f.type == 5 ? f.decimals : 0;
      dec[s] = d;
      const mcvec<i64>& col = raw(s);
      const double scale = pow10d(d);
      mcvec<double>& r = real[s];
      r.resize(col.size());
      for (u64 i = 0; i < col.size(); ++i) r.data()[i] = static_cast<double>(col.data()[i]) / scale;
    }
    if (n >= kDerivedWindow) {
      mid = std::min(n - kDerivedWindow, n / 2);
      len = kDerivedWindow;
      src_start = mid >= kLead ? mid - kLead : 0;
    } else {
      len = n;
    }
  }

  double roughness(int s) {
    const mcvec<i64>& col = raw(s);
    double sum = 0;
    for (u64 i = 1; i < col.size(); ++i) {
      sum += std::fabs(static_cast<double>(col.data()[i]) - static_cast<double>(col.data()[i - 1]));
    }
    const double mean = col.size() > 1 ? sum / static_cast<double>(col.size() - 1) : 0;
    return dmath::log2(1 + mean);
  }

  // Compares the predictions pred[off + i] with the target's raw values
  // raw[first + i] for i below count, rounded by `rmode`.
  Hits hits(const mcvec<double>& pred, u64 off, int t, u64 first, u64 count, int rmode) {
    const mcvec<i64>& col = raw(t);
    const double scale = pow10d(dec[t]);
    const i64 tol = tolerance(dec[t]);
    Hits h;
    for (u64 i = 0; i < count; ++i) {
      const double v = pred[off + i];
      if (!std::isfinite(v)) continue;
      const double y = v * scale;
      if (!(std::fabs(y) < kQuantLimit)) continue;
      const auto q = static_cast<i64>(rmode == 0 ? std::nearbyint(y) : std::floor(y + 0.5));
      const i64 want = col[first + i];
      if (q == want) ++h.exact;
      // q is below 4e18 in magnitude, so q +- tol cannot overflow.
      if (want >= q - tol && want <= q + tol) ++h.within;
    }
    return h;
  }

  void weekday_cands(int t, mcvec<DerivedCand>& out) {
    const mcvec<i64>& want = raw(t);
    for (const int d : dates) {
      const mcvec<i64>& day = raw(d);
      if (day.size() < n) continue;
      for (int shift = 0; shift < 7; ++shift) {
        u64 hit = 0;
        for (u64 r = 0; r < n; ++r) hit += tv::floor_mod(wrap_add(day.data()[r], shift), 7) == want.data()[r] ? 1 : 0;
        const double share = static_cast<double>(hit) / static_cast<double>(n);
        if (share >= kCandShare) out.push_back({share, share, 1, {t, d, 0, 0, 0, 1, shift, 0, 0}});
      }
    }
  }

  // The nine forms of every other source on the window.
  void source_cands(int t, mcvec<DerivedCand>& out) {
    for (const int s : targets) {
      if (s == t || derived.count(s) != 0) continue;
      const mcvec<double>& src = real[s];
      if (src.size() < mid + len) continue;
      const mcvec<mcvec<double>> leaves = {mcvec<double>(src.begin() + static_cast<std::ptrdiff_t>(src_start),
                                                         src.begin() + static_cast<std::ptrdiff_t>(mid + len))};
      for (int op = 0; op <= 2; ++op) {
        for (int lag = 0; lag <= kMaxLag; ++lag) {
          if (mid < src_start + static_cast<u64>(lag)) continue;
          const DChoice c{t, s, op, lag, 0, 0, 0, 0, 0};
          const mcvec<tv::ExNode> expr = build_expr(c);
          const mcvec<double> pred = tv::ev(expr, static_cast<int>(expr.size()) - 1, leaves);
          const Hits h = hits(pred, mid - src_start, t, mid, len, 0);
          const double within = static_cast<double>(h.within) / static_cast<double>(len);
          if (within < kCandShare) continue;
          out.push_back({within, static_cast<double>(h.exact) / static_cast<double>(len),
                         static_cast<int>(expr.size()), c});
        }
      }
    }
  }

  // The best of the leading candidates on all rows, with its rounding.
  bool best_choice(int t, mcvec<DerivedCand> cands, DChoice& best) {
    std::stable_sort(cands.begin(), cands.end(), [](const DerivedCand& a, const DerivedCand& b) {
      if (a.within != b.within) return a.within > b.within;
      if (a.exact != b.exact) return a.exact > b.exact;
      return a.nodes < b.nodes;
    });
    if (cands.size() > kTopCands) cands.resize(kTopCands);
    bool found = false;
    int best_nodes = 0;
    for (const DerivedCand& cand : cands) {
      const DChoice& c = cand.c;
      mcvec<mcvec<double>> leaves(1);
      if (c.weekday != 0) {
        const mcvec<i64>& day = raw(c.src);
        leaves[0].assign(day.begin(), day.end());
      } else {
        leaves[0] = real[c.src];
      }
      const mcvec<tv::ExNode> expr = build_expr(c);
      const mcvec<double> pred = tv::ev(expr, static_cast<int>(expr.size()) - 1, leaves);
      if (pred.size() < n) continue;
      for (int rmode = 0; rmode <= 1; ++rmode) {
        const Hits h = hits(pred, 0, t, 0, n, rmode);
        const double exact = static_cast<double>(h.exact) / static_cast<double>(n);
        const double within = static_cast<double>(h.within) / static_cast<double>(n);
        const bool better = !found || exact > best.exact ||
                            (exact == best.exact && (within > best.within ||
                                                     (within == best.within && cand.nodes < best_nodes)));
        if (!better) continue;
        best = c;
        best.rmode = rmode;
        best.exact = exact;
        best.within = within;
        best_nodes = cand.nodes;
        found = true;
      }
    }
    return found;
  }

  u64 distinct_head(int t) {
    const mcvec<i64>& col = raw(t);
    mcvec<i64> head(col.begin(), col.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(n, kDistinctRows)));
    std::sort(head.begin(), head.end());
    return static_cast<u64>(std::unique(head.begin(), head.end()) - head.begin());
  }

  void examine(int t) {
    mcvec<DerivedCand> cands;
    if (dec[t] == 0 && distinct_head(t) <= kMaxWeekdayValues) weekday_cands(t, cands);
    source_cands(t, cands);
    DChoice best;
    if (best_choice(t, std::move(cands), best) && best.within >= kAcceptShare) derived[t] = best;
  }

  tv::TStage stage_of(const DChoice& c) {
    tv::TStage st;
    st.type = 17;
    st.expr = build_expr(c);
    tv::TLeaf leaf;
    leaf.kind = 0;
    leaf.a = 0;
    leaf.b = c.weekday != 0 ? 0 : dec[c.src];
    st.leaves = {leaf};
    st.keys = {{0, cls, c.src}};
    st.tail_num = dec[c.tgt];
    st.tail_byte = c.rmode;
    return st;
  }

  // The expression replaces a slot's pipeline only when clearly cheaper
  // than what the plan holds for it or the generic search finds.
  bool update(NumPlan& plan) {
    Sand& sb = *td.sand;
    const CandGen bucket = bucket_cands(n);
    bool replaced = false;
    for (const auto& [t, c] : derived) {
      const mcvec<i64>& col = raw(t);
      const mcvec<tv::TStage> expr_pipe = {stage_of(c)};
      const double c1 = pipe_cost(sb, expr_pipe, col);
      const auto had = plan.pipes.find(t);
      const double c0 = had != plan.pipes.end() ? pipe_cost(sb, had->second, col)
                                                : search_pipeline_x(sb, col, {}, {}, &bucket, 6).cost;
      if (derived_pays(c1, c0)) {
        plan.pipes[t] = expr_pipe;
        replaced = true;
      }
    }
    if (replaced) prune_latents(plan);
    return replaced;
  }

  // Latents no pipeline of the plan reads any longer are dropped.
  static void prune_latents(NumPlan& plan) {
    std::set<int> used;
    for (const auto& [slot, stages] : plan.pipes) {
      for (const tv::TStage& st : stages) {
        for (const tv::Key& key : st.keys) {
          if (key.kind == 4) used.insert(key.b);
        }
      }
    }
    std::erase_if(plan.lats, [&](const LatP& lat) { return used.count(lat.id) == 0; });
  }
};

}  // namespace

bool derived_pays(double c1, double c0) {
  // Corrections of rows the sample did not show can eat a thin margin.
  constexpr double kGainRatio = 0.6;
  return c1 < kGainRatio * c0;
}

mcvec<tv::ExNode> build_expr(const DChoice& c) {
  mcvec<tv::ExNode> nodes = {tv::ExNode{}};
  if (c.weekday != 0) {
    nodes.push_back({.op = 6, .left = 0, .num = 7, .snum = c.shift});
    return nodes;
  }
  if (c.op == 1 || c.op == 2) nodes.push_back({.op = c.op == 1 ? 2 : 3, .left = 0});
  if (c.lag != 0) {
    nodes.push_back({.op = 1, .left = static_cast<int>(nodes.size()) - 1, .num = static_cast<u64>(c.lag)});
  }
  return nodes;
}

bool plan_derived_lite(TD& td, int cls, NumPlan& plan, bool) {
  if (plan_stubs()) return false;
  Derive d(td, cls);
  d.classify();
  if (d.targets.empty() || d.numeric > kDerivedMaxNumeric) return false;
  d.n = d.raw(d.targets.front()).size();
  if (d.n < kDerivedMinRows) return false;
  d.prepare();
  std::map<int, double> rough;
  for (const int t : d.targets) rough[t] = d.roughness(t);
  mcvec<int> order = d.targets;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rough[a] > rough[b]; });
  for (const int t : order) {
    if (d.raw(t).size() == d.n) d.examine(t);
  }
  return d.update(plan);
}

}  // namespace mc::m2::dtx
