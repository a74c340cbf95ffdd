// Slot pipeline selection of a discovered text frame: for every slot of
// every named class, its value stages (the class's numeric plan where it
// has one, else a pipeline search over predictors of earlier slots and
// classes), a context split when one pays, and for text slots the token
// mode. The residual and published column of each numeric slot are left in
// the sandbox's decoder, where later slots find them as predictors and
// contexts.
#pragma once

#include <map>

#include "coders/mathcodec/model/latents.h"
#include "coders/mathcodec/slots/discovery_state.h"

namespace mc::m2::dtx {

// Chooses the stages and token modes of every named class of the frame in
// `td`'s sandbox, whose decoder holds each slot's value column. With
// `full` false no stage refers to another column (beyond what the numeric
// plans fixed) and no context is tried. False when a class's planned
// stages refer to each other in a cycle (the classes before it keep their
// choices; the caller discards the attempt).
bool pick_pipelines(TD& td, bool full, const std::map<int, mcvec<PtrSlot>>& ptr_slots,
                    const mcvec<ParKey>& par_keys, const std::map<int, NumPlan>& plans);

}  // namespace mc::m2::dtx
