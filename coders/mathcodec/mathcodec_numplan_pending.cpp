// Model families of the numeric planner that are not built yet: each finds
// nothing, which leaves its slots to the generic pipeline search.
#include "coders/mathcodec/mathcodec_numplan.h"

namespace mc::m2::dtx {

// Dates, decimals and window quanta; latent units by era.
void plan_dates(NumState&) {}
void screen_slots(NumState&) {}
int fit_decimals(const mcvec<i64>&, int) { return -1; }
mcvec<i64> window_gcds(const mcvec<i64>&) { return {}; }
mcvec<i64> gcd_chain(const mcvec<i64>&, u64) { return {}; }
void plan_f_latent(NumState&) {}
void plan_den(NumState&) {}

}  // namespace mc::m2::dtx
