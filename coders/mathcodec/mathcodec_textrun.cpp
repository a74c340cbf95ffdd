/*
 * A stub: run has no working body and fails on each call.
 */
#include "coders/mathcodec/mathcodec_textrun.h"

namespace mc::m2::dtx {

int run(TD&, bool) { fail("run is not built"); }

}  // namespace mc::m2::dtx
