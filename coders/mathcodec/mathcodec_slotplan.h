// Last phase of a discovery attempt: the value planners and the pipeline
// picker run over the sandbox, the class and slot decoding orders are
// fixed, the frame is completed and the thread's text hints filled.
#pragma once

#include <map>

#include "coders/mathcodec/mathcodec_lat.h"
#include "coders/mathcodec/mathcodec_td.h"

namespace mc::m2 {

// The thread's text hints, made on first use through `mc_tls_obj`: the
// planning phase fills them and the discovery entry points `g_hints` at
// them once the attempt is accepted.
extern thread_local tv::Hints* g_text_hints_p;

}  // namespace mc::m2

namespace mc::m2::dtx {

// The numeric plan of class `cls` (latent columns and per-slot pipelines)
// when structure beyond the generic search pays; false leaves `out`
// untouched.
bool plan_class(TD& td, int cls, NumPlan& out, bool debug);

// Adds derived slots of class `cls` to `plan`; false when none.
bool plan_derived_lite(TD& td, int cls, NumPlan& plan, bool debug);

// Plans every slot, orders classes and slots, completes the frame in
// `td.sand` and fills the thread's text hints. 0 when the frame is the
// region's program, 1 when no valid order or pipeline exists.
int plan_slots(TD& td, const std::map<int, mcvec<PtrSlot>>& ptr_slots, mcvec<ParKey> par_keys);

}  // namespace mc::m2::dtx
