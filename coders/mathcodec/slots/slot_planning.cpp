// The last phase of a discovery attempt: planners, orders, frame and text hints.
#include "coders/mathcodec/slots/slot_planning.h"

#include <bit>
#include <cstdio>
#include <string>

#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/slots/derived_slots.h"
#include "coders/mathcodec/slots/numeric_plan.h"
#include "coders/mathcodec/slots/pipeline_pick.h"

namespace mc::m2 {

thread_local tv::Hints* g_text_hints_p = nullptr;

}  // namespace mc::m2

namespace mc::m2::dtx {

namespace {

// Every class's numeric plan and its derived slots; a class for which
// neither planner found anything has no entry.
std::map<int, NumPlan> make_plans(TD& td, int named) {
  std::map<int, NumPlan> plans;
  for (int c = 0; c < named; ++c) {
    NumPlan plan;
    if (plan_class(td, c, plan, td.debug)) plans[c] = std::move(plan);
  }
  for (int c = 0; c < named; ++c) {
    const bool planned = plans.count(c) != 0;
    if (!plan_derived_lite(td, c, plans[c], td.debug) && !planned) plans.erase(c);
  }
  return plans;
}

// The count links and parent keys as the frame stores them.
void set_frame_keys(TD& td, const mcvec<ParKey>& par_keys) {
  tv::Frame& fr = td.sand->frame;
  fr.links.clear();
  for (const auto& [cls, source] : td.count_links) fr.links.push_back({cls, source.first, source.second});
  fr.rels.clear();
  for (const ParKey& pk : par_keys) fr.rels.push_back({pk.parent, pk.cls, pk.slot_a, pk.slot_b});
}

// Every slot's pipeline and the class order; with cross-class references
// first, and when those give no order, without any and without the parent
// keys. False when neither gives one.
bool pick_and_order(TD& td, const std::map<int, mcvec<PtrSlot>>& ptr_slots, mcvec<ParKey>& par_keys,
                    const std::map<int, NumPlan>& plans) {
  tv::Frame& fr = td.sand->frame;
  mcvec<int> order;
  if (!pick_pipelines(td, true, ptr_slots, par_keys, plans) || !topo_order(fr, order)) {
    par_keys.clear();
    fr.rels.clear();
    if (!pick_pipelines(td, false, ptr_slots, par_keys, plans) || !topo_order(fr, order)) return false;
  }
  fr.order = std::move(order);
  return true;
}

// Runs and decode lists of every class: latents first, then the slots in
// an order where each follows the slots it reads. False when a class's
// slots read each other in a cycle.
bool set_decode_lists(TD& td, int named) {
  tv::Frame& fr = td.sand->frame;
  for (int c = 0; c <= named; ++c) {
    tv::Cls& cls = fr.classes[static_cast<u64>(c)];
    cls.runs = td.free_runs[static_cast<u64>(c)] != 0;
    if (c != named && !set_class_steps(fr, c)) return false;
  }
  return true;
}

// The thread's text hints for the region's forward; what an earlier
// segment left is replaced.
void fill_hints(const TD& td, int named, const std::map<int, NumPlan>& plans) {
  tv::Hints& hints = mc_tls_obj(g_text_hints_p);
  hints = tv::Hints{};
  hints.len = td.size;
  hints.line_cls.reserve(td.cls_of_line.size());
  for (const int c : td.cls_of_line) hints.line_cls.push_back(c);
  const auto classes = static_cast<u64>(named) + 1;
  hints.const_counts.resize(classes);
  hints.latents.resize(classes);
  for (u64 c = 0; c < classes; ++c) {
    for (const i64 k : td.run_len_sets[c]) hints.const_counts[c].push_back(k);
  }
  for (const auto& [c, plan] : plans) {
    const u64 rows = td.cls_data[static_cast<u64>(c)].line_idx.size();
    for (const LatP& lat : plan.lats) hints.latents[static_cast<u64>(c)].push_back(latent_hint(lat, rows));
  }
}

// The literal text of every templated class, one line each, for the
// debug dump; bytes that would not print show as '?'.
void dump_templates(const tv::Frame& fr, int named) {
  for (int c = 0; c < named; ++c) {
    std::string text;
    for (const tv::Part& part : fr.classes[static_cast<u64>(c)].parts) {
      if (part.lit) text += part.text;
    }
    for (char& ch : text) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < ' ' || b > '~') ch = '?';
    }
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace

void load_sandbox(TD& td) {
  tv::Decoder& model = td.sand->fwd.model;
  model.size_to_frame();
  model.lines = td.n_records;
  const u64 classes = td.sand->frame.classes.size();
  for (u64 c = 0; c < classes; ++c) {
    ClsData& data = td.cls_data[c];
    mcvec<i64>& rows = model.rows[c];
    rows.reserve(data.line_idx.size());
    for (const u32 line : data.line_idx) rows.push_back(td.rec_of_line[line]);
    mcvec<i64>& first = model.line_row[c];
    for (const u64 row : td.rec_first_row[c]) first.push_back(static_cast<i64>(row));
    for (u64 s = 0; s < data.num_cols.size(); ++s) model.values[c][s] = std::move(data.num_cols[s]);
  }
}

void install_plan(TD& td, int cls, NumPlan& plan) {
  std::map<int, int> position;
  for (u64 i = 0; i < plan.lats.size(); ++i) position.emplace(plan.lats[i].id, static_cast<int>(i));
  for (auto& [slot, stages] : plan.pipes) {
    for (tv::TStage& st : stages) {
      for (tv::Key& key : st.keys) {
        if (key.kind == 4) key.b = position.at(key.b);
      }
    }
  }
  tv::Cls& c = td.sand->frame.classes[static_cast<u64>(cls)];
  tv::Decoder& model = td.sand->fwd.model;
  mcvec<mcvec<i64>>& ints = model.lat_i[static_cast<u64>(cls)];
  mcvec<mcvec<i64>>& words = model.lat_d[static_cast<u64>(cls)];
  ints.assign(plan.lats.size(), {});
  words.assign(plan.lats.size(), {});
  c.lat_kinds.clear();
  c.lat_args.clear();
  for (u64 i = 0; i < plan.lats.size(); ++i) {
    const LatP& lat = plan.lats[i];
    c.lat_kinds.push_back(lat.fl ? 1 : 0);
    c.lat_args.push_back({0, 0, 0});
    if (lat.fl) {
      words[i].reserve(lat.fvals.size());
      for (const double v : lat.fvals) words[i].push_back(std::bit_cast<i64>(v));
    } else {
      ints[i] = lat.vals;
    }
  }
}

tv::LatHint latent_hint(const LatP& lat, u64 rows) {
  tv::LatHint hint;
  if (lat.fl) {
    for (u64 i = 0; i < lat.starts.size(); ++i) {
      const i64 end = i + 1 < lat.starts.size() ? lat.starts[i + 1] : static_cast<i64>(rows);
      hint.runs.push_back(end - lat.starts[i]);
    }
    hint.vals = lat.codes;
    return hint;
  }
  for (const i64 v : lat.vals) {
    if (hint.vals.empty() || hint.vals.back() != v) {
      hint.vals.push_back(v);
      hint.runs.push_back(0);
    }
    ++hint.runs.back();
  }
  return hint;
}

int plan_slots(TD& td, const std::map<int, mcvec<PtrSlot>>& ptr_slots, mcvec<ParKey> par_keys) {
  const int named = td.sand->frame.nnamed;
  load_sandbox(td);
  std::map<int, NumPlan> plans = make_plans(td, named);
  for (auto& [c, plan] : plans) install_plan(td, c, plan);
  set_frame_keys(td, par_keys);
  if (!pick_and_order(td, ptr_slots, par_keys, plans)) return 1;
  tv::Frame& fr = td.sand->frame;
  for (const mcvec<Elem>& layout : td.layouts) {
    mcvec<tv::El>& rec = fr.skels.emplace_back();
    for (const Elem& e : layout) rec.push_back({e.cls, static_cast<u8>(e.how), e.k});
  }
  if (!set_decode_lists(td, named)) return 1;
  fill_hints(td, named, plans);
  if (td.debug) dump_templates(fr, named);
  return 0;
}

}  // namespace mc::m2::dtx
