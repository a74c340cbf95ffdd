// The discovery of markup fields is not in this build: it finds nothing, so
// the driver goes on to the next discovery.
#include "coders/mathcodec/mathcodec_discover.h"

namespace mc::m2 {

namespace dtx {
bool discover_fields_impl(const u8*, u64, Prog&, bool) { return false; }
}  // namespace dtx

}  // namespace mc::m2
