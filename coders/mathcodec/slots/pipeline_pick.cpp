// Slot pipeline selection of a discovered text frame.
#include "coders/mathcodec/slots/pipeline_pick.h"

#include <algorithm>
#include <set>

#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/search/context_keys.h"
#include "coders/mathcodec/search/linear_prediction.h"
#include "coders/mathcodec/search/pipeline_search.h"
#include "coders/mathcodec/search/token_modes.h"
#include "coders/mathcodec/stream/cost_estimates.h"

namespace mc::m2::dtx {

namespace {

// Greedy steps of every slot's search.
constexpr int kPickDepth = 6;
// Keys the linear-prediction candidates are drawn from.
constexpr u64 kLinpredKeys = 6;

tv::Key make_key(int kind, int a, int b = 0, int c = 0, int d = 0) {
  tv::Key k;
  k.kind = kind;
  k.a = a;
  k.b = b;
  k.c = c;
  k.d = d;
  return k;
}

tv::TStage keyed_stage(int type, const tv::Key& key) {
  tv::TStage st;
  st.type = type;
  st.keys = {key};
  return st;
}

// State of one call over one class.
struct ClassPick {
  Sand& sb;
  TD& td;
  int c;
  tv::Cls& cls;
  mcvec<u8>& done;
  const NumPlan* plan;

  mcvec<i64>& values(u64 s) { return sb.fwd.model.values[static_cast<u64>(c)][s]; }

  // The residual and published columns of slot s under its stage list.
  void publish(u64 s) {
    publish_slot(sb, static_cast<u64>(c), s, slot_at(cls, s).stages);
    done[s] = 1;
  }

  // The done slots k != q below `limit` that are not in `excluded`.
  mcvec<int> context_slots(u64 q, u64 limit, const std::set<int>& excluded) {
    mcvec<int> slots;
    for (u64 k = 0; k < limit; ++k) {
      if (k != q && done[k] != 0 && excluded.count(static_cast<int>(k)) == 0) slots.push_back(static_cast<int>(k));
    }
    return slots;
  }

  // Contexts of a slot whose stages the numeric plan fixed. A slot searched
  // before it may already read it (the plan's order is not the slots'
  // order), so such readers are no contexts here: a context on one would
  // close a cycle and no decoding order would exist.
  void planned_contexts(u64 q) {
    const mcvec<int> ks = context_slots(q, static_cast<u64>(cls.nslots), readers_of(q));
    mcvec<tv::Key> keys;
    for (const int k : ks) keys.push_back(make_key(1, c, k));
    for (const int k : ks) {
      keys.push_back(make_key(2, c, k));
      keys.push_back(make_key(3, c, k));
    }
    if (std::count(cls.lat_kinds.begin(), cls.lat_kinds.end(), 0) > 0) keys.push_back(make_key(5, c));
    tv::Slot& slot = slot_at(cls, q);
    slot.stages = try_ctx(sb, slot.stages, values(q), keys);
  }

  // The same-class slots whose stages read q, directly or through others.
  std::set<int> readers_of(u64 q) {
    std::set<int> out;
    if (plan == nullptr) return out;
    for (bool grew = true; grew;) {
      grew = false;
      for (u64 s = 0; s < static_cast<u64>(cls.nslots); ++s) {
        if (s == q || out.count(static_cast<int>(s)) != 0) continue;
        std::set<int> deps;
        slot_deps_of(cls, c, s, deps);
        const bool reads = deps.count(static_cast<int>(q)) != 0 ||
                           std::any_of(deps.begin(), deps.end(), [&](int d) { return out.count(d) != 0; });
        if (reads) {
          out.insert(static_cast<int>(s));
          grew = true;
        }
      }
    }
    return out;
  }

  // Subtraction candidates (type 4) over earlier usable slots, then the
  // parent-row differences (type 6) of an integer or decimal slot.
  mcvec<tv::TStage> keyed_candidates(u64 q, const mcvec<ParKey>& par_keys) {
    mcvec<tv::TStage> out;
    const std::set<int> excluded = readers_of(q);
    const u64 n = values(q).size();
    const tv::Frame& fr = sb.frame;
    for (int a = 0; a <= c; ++a) {
      const tv::Cls& other = fr.classes[static_cast<u64>(a)];
      if (!other.named) continue;
      for (u64 k = 0; k < static_cast<u64>(other.nslots); ++k) {
        if (slot_fmt(other, k).type == 2) continue;
        if (a == c && (k >= q || excluded.count(static_cast<int>(k)) != 0)) continue;
        const mcvec<i64>& col = sb.fwd.model.values[static_cast<u64>(a)][k];
        if (col.size() != n || col.empty() || distinct_count(col) <= 1) continue;
        out.push_back(keyed_stage(4, make_key(0, a, static_cast<int>(k))));
      }
    }
    const int type = slot_fmt(cls, q).type;
    if (type == 0 || type == 1) {
      for (const ParKey& pk : par_keys) {
        if (pk.parent == c) out.push_back(keyed_stage(6, make_key(7, c, pk.cls, pk.slot_a, pk.slot_b)));
      }
    }
    return out;
  }

  void search(u64 q, bool full, const mcvec<tv::TStage>& pointers, const mcvec<ParKey>& par_keys) {
    tv::Slot& slot = slot_at(cls, q);
    if (!full) {
      static const mcvec<tv::TStage> kNoExtra;
      slot.stages = search_pipeline_x(sb, values(q), pointers, kNoExtra, nullptr, kPickDepth).stages;
      return;
    }
    const mcvec<tv::TStage> keyed = keyed_candidates(q, par_keys);
    mcvec<tv::Key> keys;
    for (const tv::TStage& st : keyed) {
      if (st.type == 4) keys.push_back(st.keys.front());
    }
    const CandGen gen = linpred_extra(sb, keys, values(q).size(), kLinpredKeys);
    slot.stages = search_pipeline_x(sb, values(q), pointers, keyed, &gen, kPickDepth).stages;
    // A slot searched before q may already read q through a planned slot:
    // a context on it would close a cycle.
    mcvec<tv::Key> contexts;
    for (const int k : context_slots(q, q, readers_of(q))) contexts.push_back(make_key(1, c, k));
    slot.stages = try_ctx(sb, slot.stages, values(q), contexts);
  }
};

}  // namespace

bool pick_pipelines(TD& td, bool full, const std::map<int, mcvec<PtrSlot>>& ptr_slots,
                    const mcvec<ParKey>& par_keys, const std::map<int, NumPlan>& plans) {
  Sand& sb = *td.sand;
  tv::Decoder& model = sb.fwd.model;
  model.cache.clear();
  tv::Frame& fr = sb.frame;
  if (fr.classes.empty()) return true;
  const u64 count = fr.classes.size();
  if (model.values.size() < count) model.values.resize(count);
  model.raw.assign(count, {});
  model.inter.assign(count, {});
  mcvec<mcvec<u8>> done(count);
  for (u64 c = 0; c < count; ++c) {
    const auto slots = static_cast<u64>(fr.classes.data()[c].nslots);
    model.raw.data()[c].resize(slots);
    model.inter.data()[c].resize(slots);
    if (model.values.data()[c].size() < slots) model.values.data()[c].resize(slots);
    done.data()[c].assign(slots, 0);
  }
  for (u64 c = 0; c < count; ++c) {
    tv::Cls& cls = fr.classes.data()[c];
    if (!cls.named) continue;
    const auto slots = static_cast<u64>(cls.nslots);
    for (u64 s = 0; s < slots; ++s) slot_at(cls, s).stages.clear();
    const auto found = plans.find(static_cast<int>(c));
    const NumPlan* plan = found != plans.end() ? &found->second : nullptr;
    mcvec<int> order;
    if (plan != nullptr) {
      for (const auto& [s, stages] : plan->pipes) slot_at(cls, static_cast<u64>(s)).stages = stages;
      if (!slot_order(fr, static_cast<int>(c), order)) return false;
    } else {
      for (u64 s = 0; s < slots; ++s) order.push_back(static_cast<int>(s));
    }
    const auto ptrs = ptr_slots.find(static_cast<int>(c));
    ClassPick pick{sb, td, static_cast<int>(c), cls, done.data()[c], plan};
    for (const int qi : order) {
      const auto q = static_cast<u64>(qi);
      tv::Slot& slot = slot_at(cls, q);
      if (slot.fmt.type == 2) {
        const int width = slot.fmt.align == 2 ? slot.fmt.width : 0;
        slot.tok_mode = choose_token_mode(td.cls_data[c].text_cols[q], width);
        continue;
      }
      if (pick.values(q).empty()) {
        slot.stages.clear();
        continue;
      }
      if (plan != nullptr && plan->pipes.count(qi) != 0) {
        pick.publish(q);
        if (full && !model.raw[c][q].empty()) {
          pick.planned_contexts(q);
          pick.publish(q);
        }
        continue;
      }
      // Pointer slots hold row numbers from 1: the search always starts
      // by taking one off.
      mcvec<tv::TStage> pointers;
      if (ptrs != ptr_slots.end()) {
        for (const PtrSlot& p : ptrs->second) {
          if (p.slot != qi) continue;
          pointers.emplace_back();
          pointers.back().type = 5;
        }
      }
      pick.search(q, full, pointers, par_keys);
      pick.publish(q);
    }
  }
  return true;
}

}  // namespace mc::m2::dtx
