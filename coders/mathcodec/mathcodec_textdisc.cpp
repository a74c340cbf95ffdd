// Text discovery is not in this build: it finds nothing, so the driver goes
// on to its binary trials.
#include "coders/mathcodec/mathcodec_discover.h"

namespace mc::m2::dtx {

bool discover_text_impl(const u8*, u64, Prog&, bool) { return false; }

}  // namespace mc::m2::dtx
