// Model families of the numeric planner that are not built yet: each finds
// nothing, which leaves its slots to the generic pipeline search.
#include "coders/mathcodec/mathcodec_numplan.h"
#include "coders/mathcodec/mathcodec_slotplan.h"

namespace mc::m2::dtx {

// Exact chains and step factors; slot relations and coding order.
void plan_exact_chains(NumState&) {}
void plan_step_factors(NumState&) {}
void apply_grid(NumState&, const mcvec<i64>&) {}
void refine_step_factors(NumState&) {}
void put_col(NumState&, int, const mcvec<i64>&) {}
void plan_bases(NumState&) {}
void rel_cands(NumState&, int, const mcvec<int>&, mcvec<tv::TStage>&, mcvec<RelDesc>*) {}
void plan_order(NumState&) {}
void plan_related(NumState&) {}
void plan_group_slots(NumState&) {}

// Float factor readers; derived slots.
void make_readers(NumState&) {}
void accept_readers(NumState&) {}
bool plan_derived_lite(TD&, int, NumPlan&, bool) { return false; }

}  // namespace mc::m2::dtx
