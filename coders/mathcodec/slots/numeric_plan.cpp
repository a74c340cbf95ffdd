// The numeric planner's driver: the entry test, the working state and the
// order in which the model families run.
#include "coders/mathcodec/slots/numeric_plan.h"

#include <algorithm>
#include <atomic>

#include "coders/mathcodec/model/decode_order.h"

namespace mc::m2::dtx {

namespace {

std::atomic<bool> g_plan_stubs{false};

// Most numeric slots a class may have and fewest rows it needs for the
// planner to look at it: below that the families cannot pay for their
// side streams, above it the relation search grows too wide.
constexpr u64 kPlanMaxNumeric = 24;
constexpr u64 kPlanMinRows = 256;

bool planned_type(int type) { return type == 4 || type == 5 || type == 6 || type == 7; }

// The class's columns the families overwrite: integer latents 0..2, the
// second latent store and one key-value column per slot.
void reset_columns(NumState& st) {
  tv::Decoder& m = st.model();
  const auto c = static_cast<u64>(st.cls);
  if (m.lat_i.size() <= c) m.lat_i.resize(c + 1);
  if (m.lat_d.size() <= c) m.lat_d.resize(c + 1);
  if (m.inter.size() <= c) m.inter.resize(c + 1);
  m.lat_i[c].assign(3, {});
  m.lat_d[c].assign(3, {});
  m.inter[c].assign(static_cast<u64>(st.klass().nslots), {});
}

void sort_lats(NumPlan& out) {
  std::stable_sort(out.lats.begin(), out.lats.end(), [](const LatP& a, const LatP& b) { return a.id < b.id; });
}

}  // namespace

NumState::NumState(TD& td_in, int cls_in, NumPlan& out_in) : td(td_in), cls(cls_in), out(out_in) {
  const tv::Cls& k = klass();
  for (int s = 0; s < k.nslots; ++s) {
    const int type = fmt(s).type;
    if (type != 2 && type != 3) numeric.push_back(s);
  }
  const tv::Decoder::Cols& values = model().values;
  const auto c = static_cast<u64>(cls);
  if (!numeric.empty() && c < values.size() && static_cast<u64>(numeric[0]) < values[c].size()) {
    rows = values[c][static_cast<u64>(numeric[0])].size();
  }
  bucket = bucket_cands(rows);
}

tv::Decoder& NumState::model() { return td.sand->fwd.model; }

tv::Cls& NumState::klass() { return td.sand->frame.classes[static_cast<u64>(cls)]; }

const tv::Fmt& NumState::fmt(int s) { return slot_fmt(klass(), static_cast<u64>(s)); }

const mcvec<i64>& NumState::col(int s) { return model().values[static_cast<u64>(cls)][static_cast<u64>(s)]; }

Pipe NumState::search(const mcvec<i64>& c, const mcvec<tv::TStage>& base_stages, const CandGen* gen) {
  static const mcvec<tv::TStage> kNoRef;
  return search_pipeline_x(*td.sand, c, base_stages, kNoRef, gen, 6);
}

mcvec<i64>& NumState::lat_col(int k) { return model().lat_i[static_cast<u64>(cls)][static_cast<u64>(k)]; }

mcvec<i64>& NumState::kv_col(int s) { return model().inter[static_cast<u64>(cls)][static_cast<u64>(s)]; }

void set_plan_stubs(bool on) { g_plan_stubs.store(on, std::memory_order_relaxed); }

bool plan_stubs() { return g_plan_stubs.load(std::memory_order_relaxed); }

bool plan_class(TD& td, int cls, NumPlan& out, bool) {
  if (plan_stubs()) return false;
  NumPlan plan;
  NumState st(td, cls, plan);
  const bool typed = std::any_of(st.numeric.begin(), st.numeric.end(), [&](int s) { return planned_type(st.fmt(s).type); });
  if (!typed || st.rows < kPlanMinRows || st.numeric.size() > kPlanMaxNumeric) return false;
  reset_columns(st);
  plan_dates(st);
  screen_slots(st);
  if (st.chain.valid) plan_f_latent(st);
  plan_den(st);
  plan_exact_chains(st);
  if (!st.chain_slots.empty()) plan_step_factors(st);
  plan_bases(st);
  make_readers(st);
  plan_order(st);
  refine_step_factors(st);
  plan_related(st);
  plan_group_slots(st);
  accept_readers(st);
  sort_lats(plan);
  out = std::move(plan);
  return true;
}

}  // namespace mc::m2::dtx
