// Last phase of a discovery attempt: the value planners and the pipeline
// picker run over the sandbox, the class and slot decoding orders are
// fixed, the frame is completed and the thread's text hints filled.
#pragma once

#include <map>

#include "coders/mathcodec/model/latents.h"
#include "coders/mathcodec/slots/discovery_state.h"

namespace mc::m2 {

// The thread's text hints, made on first use through `mc_tls_obj`: the
// planning phase fills them and the discovery entry points `g_hints` at
// them once the attempt is accepted.
extern thread_local tv::Hints* g_text_hints_p;

}  // namespace mc::m2

namespace mc::m2::dtx {

// Makes the sandbox's model the one the region's forward will hold before
// its slots are coded: sized to the frame, `n_records` base rows, each
// class's record per row and first row per record, and every class's
// numeric columns (moved out of `cls_data`) as its value columns.
void load_sandbox(TD& td);

// Installs the latent columns of class `cls`'s plan: its latent keys (kind
// 4) are renumbered from latent ids to positions in `lats`, the class gets
// one latent kind per latent, and the sandbox's model its latent columns.
// A key naming no latent of the plan throws std::out_of_range.
void install_plan(TD& td, int cls, NumPlan& plan);

// The two lists a latent's streams carry over a class of `rows` rows: a
// float latent's segment lengths and codes, else the runs of equal values.
tv::LatHint latent_hint(const LatP& lat, u64 rows);

// Plans every slot, orders classes and slots, completes the frame in
// `td.sand` and fills the thread's text hints. 0 when the frame is the
// region's program, 1 when no valid order or pipeline exists.
int plan_slots(TD& td, const std::map<int, mcvec<PtrSlot>>& ptr_slots, mcvec<ParKey> par_keys);

}  // namespace mc::m2::dtx
