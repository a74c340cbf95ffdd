// Slot planning of a fields region.
#include "coders/mathcodec/table_discovery/fields_columns.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <utility>

#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/model/stages.h"
#include "coders/mathcodec/search/context_keys.h"
#include "coders/mathcodec/table_discovery/token_columns.h"

namespace mc::m2::dtx {

namespace {

// Greedy steps of a chosen pipeline, and of a cost estimate for the order.
constexpr int kPlanDepth = 6;
constexpr int kEstimateDepth = 2;
// Keys the keyed generator offers stages on.
constexpr u64 kKeyedKeys = 6;
// Token planning effort: every mode, clustered contexts, blank splits.
constexpr int kTokenTier = 2;
// Share of the rows the leading residues of a radix stage must hold.
constexpr double kRadixShare = 0.99;
// Ratio search: rows a class needs, rows of a pair's screening sample,
// usable ratios a pair needs, the share of the class a fit must hit.
constexpr u64 kRatioMinRows = 32;
constexpr u64 kRatioSample = 64;
constexpr u64 kRatioMinCount = 16;
constexpr double kRatioShare = 0.6;
constexpr double kRatioMax = 1e12;

const mcvec<tv::TStage>& no_stages() {
  static const mcvec<tv::TStage> kNone;
  return kNone;
}

// The min(rows, 64) rows of the largest magnitudes of `w`, ties in row
// order.
mcvec<u64> ratio_sample(const mcvec<i64>& w, u64 rows) {
  mcvec<u64> order(rows);
  for (u64 r = 0; r < rows; ++r) order.data()[r] = r;
  std::stable_sort(order.begin(), order.end(),
                   [&w](u64 a, u64 b) { return magnitude(w.data()[a]) > magnitude(w.data()[b]); });
  order.resize(std::min(rows, kRatioSample));
  return order;
}

// The factor of the pair (Y, X) for target t on Y's sample; false when the
// sample gives too few ratios, a median out of range or too few hits.
bool ratio_factor(const mcvec<i64>& target, const mcvec<i64>& y, const mcvec<i64>& x, const mcvec<u64>& sample,
                  i64& c) {
  mcvec<double> ratios;
  for (const u64 r : sample) {
    const i64 v = target.data()[r];
    const i64 xv = x.data()[r];
    const i64 yv = y.data()[r];
    if (v != 0 && xv != 0 && yv != 0) {
      ratios.push_back(static_cast<double>(v) * static_cast<double>(xv) / static_cast<double>(yv));
    }
  }
  if (ratios.size() < kRatioMinCount) return false;
  std::sort(ratios.begin(), ratios.end());
  const double med = ratios.data()[ratios.size() / 2];
  if (!(std::fabs(med) >= 0.5 && std::fabs(med) < kRatioMax)) return false;
  c = std::llround(med);
  u64 hits = 0;
  for (const u64 r : sample) {
    if (tv::key_ratio_pred(y.data()[r], x.data()[r], c) == target.data()[r]) ++hits;
  }
  return 2 * hits >= sample.size();
}

// The planning of one fields frame: flags, per-class candidates, commits.
struct FieldsPlan {
  Sand& sb;
  tv::Frame& fr;
  tv::Decoder& d;
  mcvec<mcvec<u8>> decided;
  mcvec<u8> planned;

  // The decoder's tables are sized to the frame already.
  explicit FieldsPlan(Sand& s) : sb(s), fr(s.frame), d(s.fwd.model) {
    const u64 count = fr.classes.size();
    decided.resize(count);
    planned.assign(count, 0);
    for (u64 c = 0; c < count; ++c) decided.data()[c].assign(static_cast<u64>(fr.classes.data()[c].nslots), 0);
  }

  tv::Slot& slot(u64 c, u64 s) { return slot_at(fr.classes[c], s); }
  mcvec<i64>& values(u64 c, u64 s) { return d.values[c][s]; }

  // A numeric slot's residual and published columns under its stages.
  void commit(u64 c, u64 s) {
    publish_slot(sb, c, s, slot(c, s).stages);
    decided[c][s] = 1;
    d.cache.clear();
  }

  // Plans a token slot; one that ends in mode 3 publishes its dictionary
  // indices as values and its staged index column as residual.
  void plan_tokens(u64 c, u64 s, const mcvec<std::string>& texts, const mcvec<tv::Key>& keys) {
    tv::Slot& sl = slot(c, s);
    mcvec<i64> ids;
    mcvec<i64> index;
    plan_token(sb, sl, texts, keys, ids, index, nullptr, kTokenTier);
    if (sl.tok_mode != 3) return;
    publish_tokens(sb, c, s, std::move(ids), std::move(index));
    decided[c][s] = 1;
    d.cache.clear();
  }

  void plan_class(u64 c, const FieldTokens& tokens);
  mcvec<int> numeric_order(u64 c, u64 rows, std::map<int, RatioFit>& ratios,
                           const std::map<int, tv::TStage>& radix, std::set<int>& radix_keys);
  CandGen keyed_gen(u64 c, u64 rows);
  mcvec<tv::Key> context_keys(u64 c);
};

mcvec<int> FieldsPlan::numeric_order(u64 c, u64 rows, std::map<int, RatioFit>& ratios,
                                     const std::map<int, tv::TStage>& radix, std::set<int>& radix_keys) {
  const tv::Cls& cls = fr.classes[c];
  const CandGen bucket = bucket_cands(rows);
  mcvec<std::pair<double, int>> est;
  for (int s = 0; s < cls.nslots; ++s) {
    if (is_token(slot(c, static_cast<u64>(s))) || ratios.count(s) != 0) continue;
    const Pipe p = search_pipeline_x(sb, values(c, static_cast<u64>(s)), no_stages(), no_stages(), &bucket,
                                     kEstimateDepth);
    est.emplace_back(p.cost, s);
  }
  std::stable_sort(est.begin(), est.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  mcvec<int> order;
  std::set<int> placed;
  for (const auto& [cost, s] : est) {
    order.push_back(s);
    placed.insert(s);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [s, fit] : ratios) {
      if (placed.count(s) != 0 || placed.count(fit.y) == 0 || placed.count(fit.x) == 0) continue;
      order.push_back(s);
      placed.insert(s);
      grew = true;
    }
  }
  // Ratio slots whose keys wait on each other lose their stage.
  for (auto it = ratios.begin(); it != ratios.end();) {
    if (placed.count(it->first) != 0) {
      ++it;
      continue;
    }
    order.push_back(it->first);
    it = ratios.erase(it);
  }
  for (const auto& [s, fit] : ratios) {
    if (radix.count(fit.y) != 0) radix_keys.insert(fit.y);
    if (radix.count(fit.x) != 0) radix_keys.insert(fit.x);
  }
  return order;
}

// Predictors of a numeric slot of class c: the decided numeric slots of c,
// then every numeric slot of the other planned classes carried onto c's
// rows.
CandGen FieldsPlan::keyed_gen(u64 c, u64 rows) {
  mcvec<tv::Key> keys;
  const tv::Cls& cls = fr.classes[c];
  for (int j = 0; j < cls.nslots; ++j) {
    const auto uj = static_cast<u64>(j);
    if (decided[c][uj] != 0 && !is_token(slot(c, uj))) {
      keys.push_back(tv::Key{0, static_cast<int>(c), j});
    }
  }
  for (u64 b = 0; b < fr.classes.size(); ++b) {
    if (b == c || planned[b] == 0) continue;
    for (int j = 0; j < fr.classes[b].nslots; ++j) {
      if (!is_token(slot(b, static_cast<u64>(j)))) {
        keys.push_back(tv::Key{8, static_cast<int>(b), j, static_cast<int>(c)});
      }
    }
  }
  mcvec<KeyFit> fits;
  for (const tv::Key& k : keys) fits.push_back(key_fit(k, d.rI(k), rows));
  return fields_keyed_gen(rows, std::move(fits), true);
}

// Contexts of a numeric slot of class c: residuals of its decided numeric
// slots and values of its decided token slots, the dictionary indices of
// the other planned classes' mode-3 token slots, last the template number.
mcvec<tv::Key> FieldsPlan::context_keys(u64 c) {
  mcvec<tv::Key> keys;
  const tv::Cls& cls = fr.classes[c];
  for (int j = 0; j < cls.nslots; ++j) {
    const auto uj = static_cast<u64>(j);
    if (decided[c][uj] == 0) continue;
    keys.push_back(tv::Key{is_token(slot(c, uj)) ? 0 : 1, static_cast<int>(c), j});
  }
  for (u64 b = 0; b < fr.classes.size(); ++b) {
    if (b == c || planned[b] == 0) continue;
    for (int j = 0; j < fr.classes[b].nslots; ++j) {
      const tv::Slot& sl = slot(b, static_cast<u64>(j));
      if (is_token(sl) && sl.tok_mode == 3) {
        keys.push_back(tv::Key{8, static_cast<int>(b), j, static_cast<int>(c)});
      }
    }
  }
  keys.push_back(tv::Key{8, 0, 0, static_cast<int>(c)});
  return keys;
}

void FieldsPlan::plan_class(u64 c, const FieldTokens& tokens) {
  planned[c] = 1;
  const tv::Cls& cls = fr.classes[c];
  const auto slots = static_cast<u64>(cls.nslots);
  const u64 rows = d.rows[c].size();
  for (u64 s = 0; s < slots; ++s) {
    if (!is_token(slot(c, s))) continue;
    mcvec<tv::Key> keys = {tv::Key{8, 0, 0, static_cast<int>(c)}};
    for (u64 j = 0; j < s; ++j) {
      if (decided[c][j] != 0) keys.push_back(tv::Key{0, static_cast<int>(c), static_cast<int>(j)});
    }
    plan_tokens(c, s, tokens[c][s], keys);
  }

  std::map<int, tv::TStage> radix;
  mcvec<mcvec<i64>> working(slots);
  mcvec<u8> numeric(slots, 0);
  for (u64 s = 0; s < slots; ++s) {
    if (is_token(slot(c, s))) continue;
    numeric[s] = 1;
    working[s] = values(c, s);
    tv::TStage st;
    if (rows == 0 || !radix_stage(slot(c, s).fmt, values(c, s), st)) continue;
    mcvec<mcvec<i64>> side;
    sb.fwd.forward(st, working[s], side);
    radix.emplace(static_cast<int>(s), std::move(st));
  }
  std::map<int, RatioFit> ratios = ratio_fits(d.values[c], working, numeric, rows);
  std::set<int> radix_keys;
  const mcvec<int> order = numeric_order(c, rows, ratios, radix, radix_keys);

  for (const int si : order) {
    const auto s = static_cast<u64>(si);
    const CandGen gen = keyed_gen(c, rows);
    tv::Slot& sl = slot(c, s);
    const auto ratio = ratios.find(si);
    const auto rad = radix.find(si);
    Pipe p;
    if (ratio != ratios.end()) {
      tv::TStage st;
      st.type = 26;
      st.a = ratio->second.c;
      for (const int k : {ratio->second.y, ratio->second.x}) {
        st.keys.push_back(tv::Key{radix.count(k) != 0 ? 6 : 0, static_cast<int>(c), k});
      }
      p = search_pipeline_x(sb, values(c, s), {st}, no_stages(), &gen, kPlanDepth);
    } else if (rad != radix.end()) {
      p = search_pipeline_x(sb, values(c, s), {rad->second}, no_stages(), &gen, kPlanDepth);
      if (radix_keys.count(si) == 0) {
        Pipe plain = search_pipeline_x(sb, values(c, s), no_stages(), no_stages(), &gen, kPlanDepth);
        if (!(p.cost < plain.cost)) p = std::move(plain);
      }
    } else {
      p = search_pipeline_x(sb, values(c, s), no_stages(), no_stages(), &gen, kPlanDepth);
    }
    sl.stages = try_ctx_screened(sb, p.stages, values(c, s), context_keys(c));
    commit(c, s);
  }
}

}  // namespace

std::string field_key(const mcvec<FFld>& fields, const mcvec<int>& list, u64 i) {
  const FFld& f = fields[static_cast<u64>(list[i])];
  return f.kind == 1 ? f.name + "|" + f.close : f.name;
}

CandGen fields_keyed_gen(u64 n, mcvec<KeyFit> keys, bool ratios) {
  auto fits = std::make_shared<const mcvec<KeyFit>>(std::move(keys));
  return [n, fits, ratios, bucket = bucket_cands(n)](const mcvec<i64>& col, mcvec<tv::TStage>& out) {
    bucket(col, out);
    for (const KeyCorr& kc : correlated_keys(*fits, col, n, kKeyedKeys)) {
      const tv::Key& key = fits->data()[kc.index].key;
      tv::TStage minus;
      minus.type = 4;
      minus.keys = {key};
      out.push_back(std::move(minus));
      if (!ratios || kc.num == 0) continue;
      tv::TStage lin;
      lin.type = 25;
      lin.a = kc.num;
      lin.b = kc.den;
      lin.keys = {key};
      out.push_back(std::move(lin));
    }
  };
}

bool radix_stage(const tv::Fmt& f, const mcvec<i64>& col, tv::TStage& out) {
  if (f.type != 5 || f.decimals < 1 || f.decimals > 4 || col.empty()) return false;
  i64 m = 1;
  for (int i = 0; i < f.decimals; ++i) m *= 10;
  mcvec<u64> counts(static_cast<u64>(m), 0);
  for (const i64 v : col) ++counts[static_cast<u64>(tv::floor_mod(v, m))];
  const double need = kRadixShare * static_cast<double>(col.size());
  i64 k = m;
  u64 held = 0;
  for (i64 i = 0; i < m; ++i) {
    held += counts.data()[i];
    if (static_cast<double>(held) >= need) {
      k = i + 1;
      break;
    }
  }
  if (k == 1 || 2 * k > m) return false;
  out = tv::TStage{};
  out.type = 27;
  out.a = m;
  out.b = k;
  out.flag = true;
  return true;
}

std::map<int, RatioFit> ratio_fits(const mcvec<mcvec<i64>>& values, const mcvec<mcvec<i64>>& working,
                                   const mcvec<u8>& numeric, u64 rows) {
  std::map<int, RatioFit> out;
  if (rows < kRatioMinRows) return out;
  const u64 slots = values.size();
  mcvec<mcvec<u64>> samples(slots);
  for (u64 s = 0; s < slots; ++s) {
    if (numeric[s] != 0) samples[s] = ratio_sample(working[s], rows);
  }
  for (u64 t = 0; t < slots; ++t) {
    if (numeric[t] == 0) continue;
    const mcvec<i64>& target = values[t];
    const auto nonzero =
        static_cast<u64>(std::count_if(target.begin(), target.end(), [](i64 v) { return v != 0; }));
    if (nonzero < rows / 4) continue;
    u64 best = 0;
    RatioFit fit;
    for (u64 y = 0; y < slots; ++y) {
      if (y == t || numeric[y] == 0) continue;
      for (u64 x = 0; x < slots; ++x) {
        if (x == t || x == y || numeric[x] == 0) continue;
        i64 c = 0;
        if (!ratio_factor(target, working[y], working[x], samples[y], c)) continue;
        u64 hits = 0;
        for (u64 r = 0; r < rows; ++r) {
          if (tv::key_ratio_pred(working[y].data()[r], working[x].data()[r], c) == target.data()[r]) ++hits;
        }
        if (hits > best) {
          best = hits;
          fit = {static_cast<int>(y), static_cast<int>(x), c};
        }
      }
    }
    if (best > 0 && static_cast<double>(best) >= kRatioShare * static_cast<double>(rows)) {
      out.emplace(static_cast<int>(t), fit);
    }
  }
  return out;
}

void plan_fields(Sand& sb, u64 n, const mcvec<std::string>* gaps, const FieldTokens& tokens) {
  ctx_group_cache().clear();
  FieldsPlan plan(sb);
  if (plan.fr.classes.empty()) return;
  const CandGen bucket = bucket_cands(n);
  plan.slot(0, 0).stages =
      search_pipeline_x(sb, plan.values(0, 0), no_stages(), no_stages(), &bucket, kPlanDepth).stages;
  plan.commit(0, 0);
  if (gaps != nullptr) plan.plan_tokens(0, 1, *gaps, {tv::Key{0, 0, 0}});
  for (u64 c = 1; c < plan.fr.classes.size(); ++c) plan.plan_class(c, tokens);
}

}  // namespace mc::m2::dtx
