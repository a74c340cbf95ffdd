/*
 * Defines the thread's text-hint pointer, null at first, and a slot planner that fails by name.
 */
#include "coders/mathcodec/mathcodec_slotplan.h"

namespace mc::m2 {

thread_local tv::Hints* g_text_hints_p = nullptr;

}  // namespace mc::m2

namespace mc::m2::dtx {

int plan_slots(TD&, const std::map<int, mcvec<PtrSlot>>&, mcvec<ParKey>) { fail("plan_slots is not built"); }

}  // namespace mc::m2::dtx
