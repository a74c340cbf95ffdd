// Column planning of a discovered table.
#include "coders/mathcodec/table_discovery/table_columns.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/search/context_keys.h"
#include "coders/mathcodec/search/linear_prediction.h"
#include "coders/mathcodec/search/pipeline_search.h"
#include "coders/mathcodec/stream/cost_estimates.h"
#include "coders/mathcodec/table_discovery/token_columns.h"

namespace mc::m2::dtx {

// Maps a column family signature to its representative class and that class's ratio of planned
// cost to estimate. The class numbers index the current frame, so the table is emptied at the
// start of each planning run.
thread_local FamTable* g_fam_p = nullptr;

namespace {

constexpr u64 kPrintStart = 0x14650FB0739D0383;
constexpr u64 kPrintMul = 0x100000001B3;
// Ranks a key-rank stage keeps per key value.
constexpr int kRankCount = 16;
constexpr int kKeyRank = 28;
constexpr int kContextSplit = 7;
constexpr int kBucket = 16;
constexpr int kDictionary = 1;
// Classes 0..2 are the fixed classes; column c is class 3 + c.
constexpr int kFirstColumn = 3;
// A slot with more distinct values than this is not offered as a dependency key or target.
constexpr u64 kMaxDistinct = 1048575;
// Sets the sampling stride: 5000 rows give a stride of (5000 + 2047) / 2048 = 3, so 1667 rows are
// sampled.
constexpr u64 kMaxSampled = 2048;
constexpr u64 kMaxEstimates = 24;
// Indexed by tier: the cheapest columns, tier 0, get no context keys at all.
constexpr int kTierContexts[3] = {0, 4, 10};

// The fixed extra candidates of every search: none.
const mcvec<tv::TStage>& noref() {
  static const mcvec<tv::TStage> NOREF;
  return NOREF;
}

tv::TStage key_rank(bool flag, mcvec<tv::Key> keys) {
  tv::TStage st;
  st.type = kKeyRank;
  st.byte4 = flag ? 1 : 0;
  st.num = kRankCount;
  st.keys = std::move(keys);
  return st;
}

// The planning settings hold the table values for one planning run and go
// back to their values outside it on every way out.
class TableSettings {
 public:
  // The scale is a floating-point quotient: a 20000-byte sample of 100000 bytes of data gives 5.
  // The length of the sample must not be 0.
  TableSettings(u64 sample_len, u64 data_len) {
    ctx_group_cache().clear();
    mc_tls_obj(g_fam_p).clear();
    g_nshared = 0;
    g_no_rat = true;
    g_cost_scale = 1.0;
    g_rat_cap = 4096;
    g_tok_cap = 1024;
    g_kr_scale = static_cast<double>(data_len) / static_cast<double>(sample_len);
  }
  // g_nshared and the family table are left as they are, so the count of shared pipelines can
  // still be read after the run.
  ~TableSettings() {
    g_cost_scale = 1.0;
    g_rat_cap = 200000;
    g_tok_cap = 0;
    g_kr_scale = 0.0;
    g_no_rat = false;
  }
  TableSettings(const TableSettings&) = delete;
  TableSettings& operator=(const TableSettings&) = delete;
};

// Whether predictor candidate p may key a stage now.
bool key_usable(const TabPlan& tp, const DepCand& p) {
  // A slot becomes usable only once it is committed, which keeps a stage from reading a column
  // that is planned later.
  if (tp.usable[static_cast<u64>(p.fd.cls)][static_cast<u64>(p.fd.slot)] == 0) return false;
  const tv::Slot& slot = slot_at(tp.sb.frame.classes[static_cast<u64>(p.fd.cls)], static_cast<u64>(p.fd.slot));
  // A text slot has an integer column to read only in token mode 3; a number slot has one in any
  // case.
  return !is_token(slot) || slot.tok_mode == 3;
}

// Kind 0 reads a column of the same class row by row. Kind 8 reads another class, so it also
// carries the reading class as its last field.
tv::Key key_to(const DepCand& p, int cls) {
  return p.fd.cls == cls ? tv::Key{0, p.fd.cls, p.fd.slot} : tv::Key{8, p.fd.cls, p.fd.slot, cls};
}

// Absolute Pearson correlation of x and y over their first n values; -1
// when x is constant.
double abs_corr(const i64* x, const mcvec<i64>& y, u64 n) {
  // Takes the means in one pass and the deviations in a second. n must be above 0, since both
  // means divide by it.
  double sx = 0;
  double sy = 0;
  for (u64 i = 0; i < n; ++i) {
    sx += static_cast<double>(x[i]);
    sy += static_cast<double>(y[i]);
  }
  const double mx = sx / static_cast<double>(n);
  const double my = sy / static_cast<double>(n);
  double sxx = 0;
  double syy = 0;
  double sxy = 0;
  for (u64 i = 0; i < n; ++i) {
    const double dx = static_cast<double>(x[i]) - mx;
    const double dy = static_cast<double>(y[i]) - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  // A constant y gives -1 as well. The negated tests also catch NaN sums, and callers drop a pair
  // by testing for a result below 0.
  if (!(sxx > 0) || !(syy > 0)) return -1;
  return std::fabs(sxy) / std::sqrt(sxx * syy);
}

bool constant(const mcvec<i64>& col) {
  // An empty column counts as constant, and front() is then not evaluated.
  return std::all_of(col.begin(), col.end(), [&](i64 v) { return v == col.front(); });
}

// 64 bits of a text for the id map.
u64 text_print(const std::string& t) {
  // The length is mixed into the start value. Two texts with equal prints would share an id, which
  // affects only the estimates and the dependency lists, because plan_token is given the texts
  // themselves.
  u64 h = kPrintStart ^ t.size();
  for (const char ch : t) h = (h ^ static_cast<u8>(ch)) * kPrintMul;
  return h;
}

// A reference column for later numeric slots: a planned slot's rebuilt
// column over every sample row of the table, 0 where its class has none.
struct PoolEntry {
  int cls = 0;
  int slot = 0;
  mcvec<i64> col;
};

// One planning run over the sandbox.
struct Planner {
  // plan_table fills this struct by position, so a field added or moved here must be matched in
  // that initializer.
  TabPlan& tp;
  const TParsed& parsed;
  bool debug;
  mcvec<double> est;                 // per frame class (column classes only)
  mcvec<int> tier;                   // per frame class
  mcvec<u64> rank;                   // per frame class: place in the planning order
  mcvec<mcvec<mcvec<i64>>> ids;      // per column class and slot: dense ids
  mcvec<mcvec<u64>> distinct;        // per column class and slot
  mcvec<std::pair<int, int>> mode3;  // text slots planned with token mode 3, in order
  // Grows in planning order, and pool_choice relies on that order when it takes the first entries.
  mcvec<PoolEntry> pool;

  Sand& sb() { return tp.sb; }
  tv::Frame& frame() { return tp.sb.frame; }
  tv::Decoder& model() { return tp.sb.fwd.model; }
  mcvec<i64>& values(u64 c, u64 s) { return model().values[c][s]; }
  u64 lines() { return parsed.row_kinds.size(); }

  // Storing the stages, publishing the column and marking the slot usable belong together: key
  // checks look at the mark, and what they admit is then read from the decoder. The cache is
  // emptied so that nothing computed before the publish is reused.
  double commit(u64 c, u64 s, const mcvec<tv::TStage>& stages) {
    slot_at(frame().classes[c], s).stages = stages;
    const double bits = publish_slot(sb(), c, s, stages);
    tp.usable[c][s] = 1;
    model().cache.clear();
    return bits;
  }

  // A token-mode-3 plan's columns as the decoder will hold them.
  void commit_tokens(u64 c, u64 s, mcvec<i64>& row_ids, mcvec<i64>& index) {
    // Both vectors are moved from, so the caller must not read them afterwards.
    publish_tokens(sb(), c, s, std::move(row_ids), std::move(index));
    tp.usable[c][s] = 1;
    model().cache.clear();
    mode3.emplace_back(static_cast<int>(c), static_cast<int>(s));
  }

  void load_columns() {
    const tv::Frame& fr = frame();
    values(0, 0) = parsed.row_kinds;
    values(0, 1) = parsed.state_changes;
    for (u64 s = 0; s < static_cast<u64>(fr.classes[1].nslots); ++s) values(1, s) = parsed.col_states[s];
    for (u64 c = kFirstColumn; c < fr.classes.size(); ++c) {
      const tv::Cls& cls = fr.classes[c];
      for (u64 s = 0; s < static_cast<u64>(cls.nslots); ++s) {
        // Text slots stay without numbers here; they get a column only if commit_tokens publishes
        // one.
        if (!is_token(slot_at(cls, s))) values(c, s) = parsed.classes[c].values[s];
      }
    }
  }

  void first_pass() {
    for (u64 c = 0; c < 2; ++c) {
      const auto slots = static_cast<u64>(frame().classes[c].nslots);
      mcvec<u64> prints(slots);
      // Prints are taken for the whole class before any slot is committed, so first_ctx compares
      // the columns as loaded.
      for (u64 s = 0; s < slots; ++s) prints[s] = col_fingerprint(values(c, s));
      for (u64 s = 0; s < slots; ++s) {
        const mcvec<i64>& col = values(c, s);
        // With fewer than two values or a single repeated value there is nothing to search, but
        // the slot is still committed so that later slots may use it as a key.
        if (col.size() < 2 || constant(col)) {
          commit(c, s, {});
          continue;
        }
        const CandGen gen = bucket_cands(col.size());
        const Pipe p = search_pipeline_x(sb(), col, noref(), noref(), &gen, 3);
        mcvec<tv::Key> keys;
        // Only slots already planned in the same class come back from first_ctx, so the keys
        // respect decoding order.
        for (const int k : first_ctx(s, tp.usable[c], prints)) keys.push_back(tv::Key{0, static_cast<int>(c), k});
        commit(c, s, try_ctx_screened(sb(), p.stages, col, keys));
      }
    }
  }

  void raw_lines() {
    tv::Slot& slot = slot_at(frame().classes[2], 0);
    slot.tok_mode = 0;
    // Seven or fewer lines keep token mode 0 and are not published, so they are not offered as
    // context to the columns.
    if (parsed.raw_texts.size() <= 7) return;
    mcvec<i64> row_ids;
    mcvec<i64> index;
    // No context keys and no extra stages are passed, since no text slot has been planned yet; the
    // effort is that of tier 2.
    plan_token(sb(), slot, parsed.raw_texts, {}, row_ids, index, nullptr, 2);
    if (slot.tok_mode == 3) commit_tokens(2, 0, row_ids, index);
  }

  // Ids, distinct counts and the estimate of every column class.
  void estimate() {
    const tv::Frame& fr = frame();
    const u64 count = fr.classes.size();
    est.assign(count, 0);
    ids.assign(count, {});
    distinct.assign(count, {});
    IdMap& idm = mc_tls_obj(g_idm_p);
    for (u64 c = kFirstColumn; c < count; ++c) {
      const tv::Cls& cls = fr.classes[c];
      const auto slots = static_cast<u64>(cls.nslots);
      ids[c].resize(slots);
      distinct[c].resize(slots);
      for (u64 s = 0; s < slots; ++s) {
        mcvec<i64>& out = ids[c][s];
        if (is_token(slot_at(cls, s))) {
          const mcvec<std::string>& texts = parsed.classes[c].tokens[s];
          idm.reset(texts.size());
          double spelled = 0;
          for (const std::string& t : texts) {
            // If the id counter moves during the lookup, the text is new and its spelling is
            // charged once, with one extra character for its end. For "ab", "c", "ab" the total is
            // 3 + 2 = 5 characters, or 25 bits at 5 bits each, plus the entropy of the ids.
            const u32 fresh = idm.next;
            out.push_back(idm.id(text_print(t)));
            if (idm.next != fresh) spelled += static_cast<double>(t.size() + 1);
          }
          distinct[c][s] = idm.next;
          // The check for 0 keeps the unsigned subtraction from wrapping when the slot has no
          // texts.
          est[c] += 5 * spelled + h0_bits(out, distinct[c][s] == 0 ? 0 : distinct[c][s] - 1);
        } else {
          const mcvec<i64>& col = values(c, s);
          idm.reset(col.size());
          for (const i64 v : col) out.push_back(idm.id(static_cast<u64>(v)));
          distinct[c][s] = idm.next;
          est[c] += scost(col);
        }
      }
    }
  }

  void tiers() {
    const u64 count = frame().classes.size();
    // The three fixed classes are cut off here, so what effort_tiers returns is numbered from 0
    // and needs kFirstColumn added back.
    mcvec<double> column_est(est.begin() + kFirstColumn, est.end());
    mcvec<u64> order;
    mcvec<int> column_tier;
    effort_tiers(column_est, order, column_tier);
    tier.assign(count, 2);
    rank.assign(count, 0);
    for (u64 i = 0; i < order.size(); ++i) {
      tier[order[i] + kFirstColumn] = column_tier[order[i]];
      // Inverts the order: if order is 2, 0, 1, then class 5 gets rank 0, class 3 rank 1 and class
      // 4 rank 2.
      rank[order[i] + kFirstColumn] = i;
    }
  }

  void dependencies() {
    const tv::Frame& fr = frame();
    for (u64 c = kFirstColumn; c < fr.classes.size(); ++c) {
      const u64 rows = model().class_rows[c];
      if (rows < 32) continue;
      // A slot may have distinct values in up to half its rows, but the cap is at least 64: 200
      // rows allow 100 and 100 rows allow 64. Nearly unique columns are thereby left out.
      const u64 cap = rows > 129 ? rows / 2 : 64;
      // Rounded up, so that at most kMaxSampled rows are taken.
      const u64 stride = (rows + kMaxSampled - 1) / kMaxSampled;
      const mcvec<i64>& base = model().rows_of(c);
      for (u64 s = 0; s < static_cast<u64>(fr.classes[c].nslots); ++s) {
        const u64 d = distinct[c][s];
        const mcvec<i64>& own = ids[c][s];
        if (d < 2 || d > kMaxDistinct || d > cap || own.size() != rows) continue;
        DepCand dc;
        dc.fd.cls = static_cast<int>(c);
        dc.fd.slot = static_cast<int>(s);
        dc.fd.nvals = d;
        dc.text = is_token(slot_at(fr.classes[c], s));
        // Keys are stored by sample line, not by class row, so that a target in one class can look
        // up the value a key of another class has on the same line. Lines the class does not cover
        // stay KR_ABSENT.
        dc.fd.keys.assign(lines(), KR_ABSENT);
        for (u64 i = 0; i < rows; ++i) dc.fd.keys[static_cast<u64>(base[i])] = static_cast<u64>(own[i]);
        mcvec<i64> sampled;
        for (u64 i = 0; i < rows; i += stride) {
          sampled.push_back(own[i]);
          // Values and their line numbers are appended in step; entry i of one belongs to entry i
          // of the other.
          dc.fd.vals.push_back(static_cast<u64>(own[i]));
          dc.fd.rows.push_back(static_cast<u32>(base[i]));
        }
        dc.h0 = h0_bits(sampled, d - 1);
        tp.cands.push_back(std::move(dc));
      }
    }
    // Needs a second loop because a target may depend on any candidate, including ones collected
    // after it.
    for (u64 t = 0; t < tp.cands.size(); ++t) {
      const FDSlot& fd = tp.cands[t].fd;
      tp.deps[static_cast<u64>(fd.cls)][static_cast<u64>(fd.slot)] = dep_list(tp.cands, t, rank, tier);
    }
  }

  // Context keys of slot s of class c: the planned slots before it (all
  // planned ones with `all`; with `residual` a number by its residual),
  // then the mode-3 text slots of other classes, up to the tier's limit.
  mcvec<tv::Key> context_keys(u64 c, u64 s, bool all, bool residual) {
    mcvec<tv::Key> keys;
    const auto limit = static_cast<u64>(kTierContexts[tier[c]]);
    const tv::Cls& cls = frame().classes[c];
    // With `all`, later slots of the class are offered too, but the usable test below still admits
    // only those already planned.
    const u64 end = all ? static_cast<u64>(cls.nslots) : s;
    for (u64 k = 0; k < end && keys.size() < limit; ++k) {
      if (k == s || tp.usable[c][k] == 0) continue;
      const bool text = is_token(slot_at(cls, k));
      // Kind 1 names the residual of a number. Text slots are read with kind 0 even when residuals
      // are asked for.
      keys.push_back(tv::Key{residual && !text ? 1 : 0, static_cast<int>(c), static_cast<int>(k)});
    }
    add_mode3_keys(c, limit, keys);
    return keys;
  }

  // The mode-3 text slots of other classes on the rows of class c, in the
  // order they were planned, until `keys` holds `limit`.
  void add_mode3_keys(u64 c, u64 limit, mcvec<tv::Key>& keys) {
    for (const auto& [oc, os] : mode3) {
      if (keys.size() >= limit) break;
      // Slots of the class itself are skipped because context_keys offers them with kind 0.
      if (static_cast<u64>(oc) != c) keys.push_back(tv::Key{8, oc, os, static_cast<int>(c)});
    }
  }

  void plan_text(u64 c, u64 s) {
    tv::Slot& slot = slot_at(frame().classes[c], s);
    // columns() plans the texts of a class before its numbers, so the keys found here are earlier
    // text slots and text slots of other classes.
    const mcvec<tv::Key> keys = context_keys(c, s, false, false);
    const mcvec<tv::TStage> extra = rank_cands(tp, static_cast<int>(c), static_cast<int>(s), true);
    mcvec<i64> row_ids;
    mcvec<i64> index;
    plan_token(sb(), slot, parsed.classes[c].tokens[s], keys, row_ids, index, &extra, tier[c]);
    if (slot.tok_mode == 3) commit_tokens(c, s, row_ids, index);
  }

  // The reference keys of slot s: earlier slots of its class and pool
  // columns, the best correlated with it.
  mcvec<tv::Key> references(u64 c, u64 s) {
    const mcvec<i64>& y = values(c, s);
    const u64 n = y.size();
    // A constant target has no correlation to rank by, and the early return for n = 0 also
    // protects the division in pool_choice.
    if (n == 0 || constant(y)) return {};
    struct Ref {
      tv::Key key;
      double score;
    };
    mcvec<Ref> refs;
    const tv::Cls& cls = frame().classes[c];
    for (u64 k = 0; k < s; ++k) {
      if (tp.usable[c][k] == 0 || is_token(slot_at(cls, k))) continue;
      const mcvec<i64>& x = values(c, k);
      if (x.size() != n) continue;
      const double r = abs_corr(x.data(), y, n);
      if (r >= 0) refs.push_back({tv::Key{0, static_cast<int>(c), static_cast<int>(k)}, r});
    }
    const mcvec<i64>& base = model().rows_of(c);
    mcvec<i64> x(n);
    for (const u64 e : pool_choice(c, n)) {
      const PoolEntry& pe = pool[e];
      // Pool columns are indexed by sample line; the row list of the class picks the lines that
      // belong to it.
      for (u64 i = 0; i < n; ++i) x[i] = pe.col[static_cast<u64>(base[i])];
      const double r = abs_corr(x.data(), y, n);
      if (r >= 0) refs.push_back({tv::Key{8, pe.cls, pe.slot, static_cast<int>(c)}, r});
    }
    // The stable sort lets slots of the same class win ties, because they were added before the
    // pool columns.
    std::stable_sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) { return a.score > b.score; });
    static const u64 nrefs = 3;
    // Tier 1 takes two references, the other tiers up to three; for tier 0 these come only from
    // its own class, since pool_choice gives it nothing.
    const u64 take = std::min<u64>(refs.size(), tier[c] == 1 ? nrefs - 1 : nrefs);
    mcvec<tv::Key> keys;
    for (u64 i = 0; i < take; ++i) keys.push_back(refs[i].key);
    return keys;
  }

  // The pool entries of other classes a slot of class c with n rows may
  // take, in pool order.
  mcvec<u64> pool_choice(u64 c, u64 n) {
    mcvec<u64> others;
    for (u64 e = 0; e < pool.size(); ++e) {
      if (static_cast<u64>(pool[e].cls) != c) others.push_back(e);
    }
    if (tier[c] == 0) return {};
    u64 first = 8;
    u64 nearest = 8;
    if (tier[c] == 2) {
      // Bounds the correlation work: with 4096 rows and 64 classes the limit is 33554432 / 262144
      // = 128 columns, and it does not fall below 64. Up to the limit, the whole pool is tried.
      const u64 limit = std::max<u64>(64, 33554432 / (n * frame().classes.size()));
      if (others.size() <= limit) return others;
      first = 64;
      nearest = 16;
    }
    mcvec<u64> by_distance = others;
    const auto distance = [&](u64 e) {
      return std::llabs(static_cast<long long>(pool[e].cls) - static_cast<long long>(c));
    };
    std::stable_sort(by_distance.begin(), by_distance.end(), [&](u64 a, u64 b) { return distance(a) < distance(b); });
    // The marks merge the earliest entries and the nearest classes without duplicates. Tier 1 thus
    // gets at most 8 + 8 columns, and a tier 2 column over its limit at most 64 + 16.
    mcvec<u8> take(pool.size());
    for (u64 i = 0; i < std::min<u64>(first, others.size()); ++i) take[others[i]] = 1;
    for (u64 i = 0; i < std::min<u64>(nearest, by_distance.size()); ++i) take[by_distance[i]] = 1;
    mcvec<u64> out;
    for (const u64 e : others) {
      if (take[e] != 0) out.push_back(e);
    }
    return out;
  }

  // The searched pipeline of numeric slot s, then each key-rank candidate
  // alone, behind a dictionary and before a bucket, the cheapest kept.
  mcvec<tv::TStage> search_numeric(u64 c, u64 s) {
    const mcvec<i64>& col = values(c, s);
    const u64 n = col.size();
    const mcvec<tv::Key> refs = references(c, s);
    int calls = 0;
    const CandGen gen = num_cands(n, refs, linpred_extra(sb(), refs, n, 3), calls);
    static const int mdepth = 4;
    // Pipelines may have 2, 3 or 4 stages in tiers 0, 1 and 2.
    const int depth = tier[c] == 0 ? 2 : tier[c] == 1 ? 3 : mdepth;
    Pipe best = search_pipeline_x(sb(), col, noref(), noref(), &gen, depth);
    // The search result is costed again with the function try_replace uses, so that it and the
    // trials below are compared on the same measure.
    best.cost = pipe_cost_ext(sb(), best.stages, col);
    tv::TStage dict;
    dict.type = kDictionary;
    for (const tv::TStage& k : rank_cands(tp, static_cast<int>(c), static_cast<int>(s), false)) {
      // Gives four trials per key-rank stage k: k, k then bucket, dictionary then k, and
      // dictionary then k then bucket.
      for (const bool dictionary : {false, true}) {
        mcvec<tv::TStage> trial;
        if (dictionary) trial.push_back(dict);
        trial.push_back(k);
        try_replace(best, trial, col);
        mcvec<i64> out = col;
        // Runs the trial on a copy because the bucket stage must be built from the values that
        // reach it, not from the original column.
        for (const tv::TStage& st : trial) apply_stage(sb(), st, out);
        // The bucket is built for n values, so a trial that changes the length is not extended.
        if (out.size() != n) continue;
        trial.push_back(mk_bucket(out, n));
        try_replace(best, trial, col);
      }
    }
    // Context keys are tried last, on the winning pipeline only, with other numbers of the class
    // offered by their residuals.
    return try_ctx_screened(sb(), best.stages, col, context_keys(c, s, true, true));
  }

  void try_replace(Pipe& best, const mcvec<tv::TStage>& trial, const mcvec<i64>& col) {
    const double cost = pipe_cost_ext(sb(), trial, col);
    // The strict comparison keeps the earlier pipeline on a tie, and with it the searched one over
    // a key-rank trial.
    if (cost < best.cost) {
      best.cost = cost;
      best.stages = trial;
    }
  }

  // The plan of the slot's latent column, its print modes.
  void plan_latent(u64 c, u64 s) {
    tv::Slot& slot = slot_at(frame().classes[c], s);
    slot.stages2.clear();
    if (slot.fmt.ext == 0) return;
    const tv::ParsedClass& pc = parsed.classes[c];
    // The modes must match the slot's values one for one; otherwise the latent column keeps an
    // empty stage list.
    if (s >= pc.fp_modes.size() || pc.fp_modes[s].size() != values(c, s).size()) return;
    const mcvec<i64>& modes = pc.fp_modes[s];
    const CandGen gen = bucket_cands(modes.size());
    const Pipe p = search_pipeline_x(sb(), modes, noref(), noref(), &gen, 2);
    mcvec<tv::Key> keys;
    // The limit is 10 whatever the tier, so even a tier 0 column may use text contexts here.
    add_mode3_keys(c, 10, keys);
    slot.stages2 = try_ctx_screened(sb(), p.stages, modes, keys);
  }

  std::string family(u64 c) {
    const tv::Cls& cls = frame().classes[c];
    const tv::Fmt& f = slot_at(cls, 0).fmt;
    // Eleven integers of up to 11 characters, ten dots, the bar and the terminator need 133 bytes.
    char head[160];
    std::snprintf(head, sizeof head, "%d.%d.%d.%d.%d.%d.%d.%d.%d.%d.%d|", f.type, f.width, f.align, f.zero_pad,
                  f.decimals, f.plus, f.lead_zero, f.neg_zero, f.float_bits, f.min_decimals, f.ext);
    std::string sig = head;
    // Only literal parts enter the signature, so two columns belong to one family when slot 0 has
    // the same listed format fields and the text around it is equal.
    for (const tv::Part& part : cls.parts) {
      if (part.lit) sig += part.text + "|";
    }
    return sig;
  }

  // The representative's pipeline moved onto this column when it stays
  // within its expected share.
  bool transplant(u64 c, const std::string& sig) {
    const FamTable& fam = mc_tls_obj(g_fam_p);
    const auto found = fam.find(sig);
    if (found == fam.end()) return false;
    const mcvec<i64>& col = values(c, 0);
    Pipe best;
    // Offset 0 keeps the distance between the representative and the column it reads; the others
    // try that first reference 1 or 2 columns to either side of the target.
    for (const int offset : {0, 1, -1, 2, -2}) {
      mcvec<tv::TStage> stages;
      if (!reuse_pipe(tp, col, found->second.first, static_cast<int>(c), offset, stages)) continue;
      const double cost = pipe_cost(sb(), stages, col);
      if (cost < best.cost) {
        best.cost = cost;
        best.stages = std::move(stages);
      }
    }
    const double e = est[c];
    static const double fslack = 1.5;
    // The representative's cost ratio predicts this column's cost, with half as much again and 64
    // bits allowed on top. For a ratio of 0.2 and an estimate of 10000 the bound is 1.5 x 0.2 x
    // 10000 + 64 = 3064 bits. A refusal sends the column to the full search.
    if (best.cost >= 1e300 || !(e > 0) || best.cost > fslack * found->second.second * e + 64) return false;
    slot_at(frame().classes[c], 0).stages = std::move(best.stages);
    ++g_nshared;
    return true;
  }

  void plan_numeric(u64 c, u64 s) {
    tv::Cls& cls = frame().classes[c];
    const bool single = cls.nslots == 1;
    const std::string sig = single ? family(c) : std::string();
    const bool shared = single && transplant(c, sig);
    if (!shared) slot_at(cls, s).stages = values(c, s).empty() ? mcvec<tv::TStage>{} : search_numeric(c, s);
    plan_latent(c, s);
    // A copy is taken because commit assigns to the very list this would otherwise refer to.
    const mcvec<tv::TStage> stages = slot_at(cls, s).stages;
    const double cost = commit(c, s, stages);
    const double e = est[c];
    const bool crosses = std::any_of(stages.begin(), stages.end(), [](const tv::TStage& st) {
      return std::any_of(st.keys.begin(), st.keys.end(), [](const tv::Key& k) { return k.kind == 8; });
    });
    // Only a fully searched column that costs at most half its estimate and reads another class
    // becomes a representative. emplace keeps the first one of a signature.
    if (single && !shared && e > 0 && cost <= 0.5 * e && crosses)
      mc_tls_obj(g_fam_p).emplace(sig, std::make_pair(static_cast<int>(c), cost / e));
    PoolEntry pe;
    pe.cls = static_cast<int>(c);
    pe.slot = static_cast<int>(s);
    pe.col.assign(lines(), 0);
    const mcvec<i64>& base = model().rows_of(c);
    const mcvec<i64>& rebuilt = model().inter[c][s];
    for (u64 i = 0; i < rebuilt.size() && i < base.size(); ++i) pe.col[static_cast<u64>(base[i])] = rebuilt[i];
    pool.push_back(std::move(pe));
  }

  void columns() {
    const tv::Frame& fr = frame();
    mcvec<u64> order(fr.classes.size() - kFirstColumn);
    // Ranks run from 0 without gaps over the column classes, so every entry of the order is
    // filled.
    for (u64 c = kFirstColumn; c < fr.classes.size(); ++c) order[rank[c]] = c;
    for (const u64 c : order) {
      const auto slots = static_cast<u64>(fr.classes[c].nslots);
      // Texts go first so that any of them can serve as a key for any number of the class,
      // whatever their slot positions; dep_list assumes the same order.
      for (u64 s = 0; s < slots; ++s) {
        if (is_token(slot_at(fr.classes[c], s))) plan_text(c, s);
      }
      for (u64 s = 0; s < slots; ++s) {
        if (!is_token(slot_at(fr.classes[c], s))) plan_numeric(c, s);
      }
      if (debug) {
        std::fprintf(stderr, "table plan L%llu tier %d est %.0f:", static_cast<unsigned long long>(c), tier[c], est[c]);
        for (u64 s = 0; s < slots; ++s) {
          const tv::Slot& slot = slot_at(fr.classes[c], s);
          std::fprintf(stderr, " [%d%s]", slot.tok_mode, stages_str(slot.stages).c_str());
        }
        std::fprintf(stderr, "\n");
      }
    }
  }
};

}  // namespace

u64 col_fingerprint(const mcvec<i64>& col) {
  // Depends on the order of the values as well as on the values; equal columns have equal prints,
  // which first_ctx uses to find repeats.
  u64 h = kPrintStart;
  for (const i64 v : col) h = (h ^ static_cast<u64>(v)) * kPrintMul;
  return h;
}

void effort_tiers(const mcvec<double>& est, mcvec<u64>& order, mcvec<int>& tier) {
  static const double t0 = 0.02;
  static const double t1 = 0.1;
  order.resize(est.size());
  std::iota(order.begin(), order.end(), u64{0});
  std::stable_sort(order.begin(), order.end(), [&](u64 a, u64 b) { return est[a] > est[b]; });
  tier.assign(est.size(), 2);
  const double total = std::accumulate(est.begin(), est.end(), 0.0);
  double sum = 0;
  // Walks from the cheapest column up, adding the estimates. For 880, 80, 25 and 15 (total 1000)
  // the sums are 15, 40 and 120: the last column is within 2 % and gets tier 0, the third is
  // within 10 % and gets tier 1, and the walk stops with the first two at tier 2. If all estimates
  // are 0, every column gets tier 0.
  for (u64 i = order.size(); i-- > 0;) {
    sum += est[order[i]];
    if (sum <= t0 * total) {
      tier[order[i]] = 0;
    } else if (sum <= t1 * total) {
      tier[order[i]] = 1;
    } else {
      break;
    }
  }
}

mcvec<int> first_ctx(u64 s, const mcvec<u8>& planned, const mcvec<u64>& prints) {
  static const u64 sctx = 4;
  mcvec<int> out;
  // Collects the four nearest planned slots before s.
  for (u64 k = s; k-- > 0 && out.size() < sctx;) {
    if (planned[k] != 0) out.push_back(static_cast<int>(k));
  }
  // Up to two slots with the same print are added from any distance. One already listed still
  // counts towards the two: for s = 9 with all slots planned and equal prints at 2 and 7, the
  // result is 2, 5, 6, 7, 8.
  u64 same = 0;
  for (u64 k = s; k-- > 0 && same < 2;) {
    if (planned[k] == 0 || prints[k] != prints[s]) continue;
    ++same;
    if (std::find(out.begin(), out.end(), static_cast<int>(k)) == out.end()) out.push_back(static_cast<int>(k));
  }
  std::sort(out.begin(), out.end());
  return out;
}

mcvec<int> dep_list(const mcvec<DepCand>& cands, u64 t, const mcvec<u64>& rank, const mcvec<int>& tier) {
  static const u64 nkeys = 3;
  const DepCand& target = cands[t];
  const double h0 = target.h0;
  mcvec<int> out;
  // Targets that are already cheap, below 64 bits in all or a tenth of a bit per sampled value,
  // get no dependencies.
  if (h0 < 64 || h0 < 0.1 * static_cast<double>(target.fd.vals.size())) return out;
  const auto tc = static_cast<u64>(target.fd.cls);
  mcvec<u64> by_h0(cands.size());
  std::iota(by_h0.begin(), by_h0.end(), u64{0});
  // The number of estimates is limited, so the keys with the highest entropy are tried first. Keys
  // that are not allowed do not use up the limit.
  std::stable_sort(by_h0.begin(), by_h0.end(), [&](u64 a, u64 b) { return cands[a].h0 > cands[b].h0; });
  mcvec<std::pair<double, u64>> est;
  for (const u64 k : by_h0) {
    if (est.size() >= kMaxEstimates) break;
    if (k == t) continue;
    const DepCand& key = cands[k];
    const auto kc = static_cast<u64>(key.fd.cls);
    // A key must be decodable before the target: it belongs to a class planned earlier, or within
    // the class it is a text for a number or a lower slot of the same sort.
    const bool earlier = rank[kc] < rank[tc];
    const bool same =
        kc == tc && ((key.text && !target.text) || (key.text == target.text && key.fd.slot < target.fd.slot));
    if (!earlier && !same) continue;
    est.emplace_back(fd_est(target.fd, &key.fd, nullptr), k);
  }
  std::sort(est.begin(), est.end());
  // One key is kept in tier 0, two in tier 1 and three in tier 2.
  const u64 keep = std::min<u64>(static_cast<u64>(tier[tc]) + 1, nkeys);
  for (const auto& [e, k] : est) {
    // The estimates are sorted, so the first key that saves no more than 15 % ends the list.
    if (out.size() >= keep || !(e < 0.85 * h0)) break;
    out.push_back(static_cast<int>(k));
  }
  if (tier[tc] == 2 && est.size() >= 2) {
    const double b = est[0].first;
    // A pair is tried only where one key helps but leaves something to gain. With h0 = 1000 and a
    // best key at 400, the pair must come in below 320.
    if (b > 0.05 * h0 && b < 0.85 * h0) {
      const double pair = fd_est(target.fd, &cands[est[0].second].fd, &cands[est[1].second].fd);
      if (pair < 0.8 * b) {
        // The -1 marks that the next two entries form one pair, as rank_cands reads them: 4, 9,
        // -1, 4, 9 means key 4, key 9, then both together.
        out.push_back(-1);
        out.push_back(static_cast<int>(est[0].second));
        out.push_back(static_cast<int>(est[1].second));
      }
    }
  }
  return out;
}

mcvec<tv::TStage> rank_cands(const TabPlan& tp, int cls, int slot, bool flag) {
  mcvec<tv::TStage> out;
  const mcvec<int>& list = tp.deps[static_cast<u64>(cls)][static_cast<u64>(slot)];
  for (u64 i = 0; i < list.size(); ++i) {
    if (list[i] != -1) {
      const DepCand& p = tp.cands[static_cast<u64>(list[i])];
      // The list was made before the columns were planned, so whether a key can be read is checked
      // only now; a text key may have ended in a mode without a column.
      if (key_usable(tp, p)) out.push_back(key_rank(flag, {key_to(p, cls)}));
      continue;
    }
    if (i + 2 >= list.size()) break;
    const DepCand& p = tp.cands[static_cast<u64>(list[i + 1])];
    const DepCand& q = tp.cands[static_cast<u64>(list[i + 2])];
    // Together with the loop's own step this moves past the marker and both its indices.
    i += 2;
    if (key_usable(tp, p) && key_usable(tp, q)) out.push_back(key_rank(flag, {key_to(p, cls), key_to(q, cls)}));
  }
  return out;
}

bool reuse_pipe(const TabPlan& tp, const mcvec<i64>& col, int src, int dst, int offset, mcvec<tv::TStage>& out) {
  out.clear();
  Sand& sb = tp.sb;
  const tv::Frame& fr = sb.frame;
  const auto count = static_cast<int>(fr.classes.size());
  // Carries the column through the moved stages so that each one sees its real input.
  mcvec<i64> x = col;
  bool moved = false;
  for (const tv::TStage& from : slot_at(fr.classes[static_cast<u64>(src)], 0).stages) {
    // The context split and whatever follows it are not carried over.
    if (from.type == kContextSplit) break;
    tv::TStage st = from;
    for (tv::Key& k : st.keys) {
      if ((k.kind == 0 || k.kind == 1) && k.a == src) {
        k.a = dst;
        continue;
      }
      if (k.kind != 8 || k.c != src) return false;
      // Only the first key into another class is shifted by the offset; later ones keep their
      // distance. If class 10 reads class 8, class 15 reads class 13 with offset 0 and class 16
      // with offset 1.
      const int diff = offset != 0 && !moved ? offset : k.a - src;
      const int to = dst + diff;
      // A column may not read itself, a fixed class or a class outside the frame.
      if (diff == 0 || to <= 2 || to >= count) return false;
      const tv::Cls& target = fr.classes[static_cast<u64>(to)];
      if (k.b < 0 || k.b >= target.nslots || tp.usable[static_cast<u64>(to)][static_cast<u64>(k.b)] == 0) return false;
      const tv::Slot& now = slot_at(target, static_cast<u64>(k.b));
      const tv::Slot& before = slot_at(fr.classes[static_cast<u64>(k.a)], static_cast<u64>(k.b));
      // The new key must be of the same sort as the old one, and a text must have a mode 3 column.
      if (is_token(now) != is_token(before) || (is_token(now) && now.tok_mode != 3)) return false;
      k = tv::Key{8, to, k.b, dst};
      moved = true;
    }
    // A bucket stage is derived from the values it codes, so it is built anew instead of copied.
    if (st.type == kBucket) st = mk_bucket(x, x.size());
    apply_stage(sb, st, x);
    out.push_back(std::move(st));
    if (x.size() != col.size()) break;
  }
  // A pipeline without a key into another class is not worth sharing, so it reports false; `out`
  // may then hold stages and must be ignored.
  return moved;
}

std::unique_ptr<Sand> plan_table(const TF& tf, const TParsed& parsed, u64 sample_len, u64 data_len, bool debug) {
  // Declared first, so the settings outlast the planner and are restored on every return or
  // exception.
  const TableSettings settings(sample_len, data_len);
  auto sand = std::make_unique<Sand>();
  sand->frame = tf.frame;
  // Lays out the rows of each class before load_columns puts values into them.
  table_setup_rows(tf, parsed.row_kinds, parsed.state_changes, &parsed.col_states, sand->fwd.model, true);
  TabPlan tp{*sand, {}, {}, {}};
  const u64 count = sand->frame.classes.size();
  tp.deps.resize(count);
  tp.usable.resize(count);
  for (u64 c = 0; c < count; ++c) {
    const auto slots = static_cast<u64>(sand->frame.classes[c].nslots);
    tp.deps[c].resize(slots);
    tp.usable[c].assign(slots, 0);
  }
  Planner p{tp, parsed, debug, {}, {}, {}, {}, {}, {}, {}};
  // The order is binding: the estimates read the loaded values, the tiers need the estimates, the
  // dependencies need ranks, tiers and ids, and the columns need all of these. The raw lines come
  // before the columns so that their text can serve as context.
  p.load_columns();
  p.first_pass();
  p.raw_lines();
  p.estimate();
  p.tiers();
  p.dependencies();
  p.columns();
  return sand;
}

}  // namespace mc::m2::dtx
