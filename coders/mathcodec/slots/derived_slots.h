// Derived slots: a numeric slot that another slot of the same records
// already determines (a copy of its previous value, its change, a weekday
// of a date) is coded as a small expression of that slot plus the
// corrections where the expression misses.
#pragma once

#include "coders/mathcodec/model/latents.h"
#include "coders/mathcodec/slots/discovery_state.h"

namespace mc::m2::dtx {

// How target slot `tgt` is computed from source slot `src`: the source
// (`op` 0), its relative change from the previous row (1) or its difference
// (2), read `lag` rows earlier, made an integer at the target's decimals
// by `rmode` (0 nearest with ties to even, 1 floor of the value plus one
// half). With `weekday` 1 the source is a date and the prediction its
// (day + `shift`) mod 7. `exact` and `within` are the shares of rows the
// prediction hits exactly and within the target's tolerance.
struct DChoice {
  int tgt = 0;
  int src = 0;
  int op = 0;
  int lag = 0;
  int rmode = 0;
  int weekday = 0;
  int shift = 0;
  double exact = 0;
  double within = 0;
};

// The choice's expression over input leaf 0, root last: the leaf, then
// the modulo (weekday form) or the operation's node and the lag node when
// there is one.
mcvec<tv::ExNode> build_expr(const DChoice& c);

// An expression costing `c1` bits replaces a pipeline of `c0` bits only
// when clearly cheaper: below 0.6 of it.
bool derived_pays(double c1, double c0);

// Gives every slot of class `cls` that another slot determines in at least
// 97 % of its rows a single expression stage in `plan`, when that costs
// under 0.6 of the slot's pipeline so far; true when some slot got one.
// Nothing while `plan_stubs()` is on.
bool plan_derived_lite(TD& td, int cls, NumPlan& plan, bool debug);

}  // namespace mc::m2::dtx
