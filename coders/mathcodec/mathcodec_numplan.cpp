// The numeric and derived-slot planners of a class. Neither finds a plan
// yet, which leaves every slot of the class to the generic pipeline search.
#include "coders/mathcodec/mathcodec_slotplan.h"

namespace mc::m2::dtx {

bool plan_class(TD&, int, NumPlan&, bool) { return false; }

bool plan_derived_lite(TD&, int, NumPlan&, bool) { return false; }

}  // namespace mc::m2::dtx
