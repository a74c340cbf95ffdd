// The discoveries of markup fields and delimited tables are not in this
// build: each finds nothing, so the driver goes on to its binary trials.
#include "coders/mathcodec/mathcodec_discover.h"

namespace mc::m2 {

namespace dtx {
bool discover_fields_impl(const u8*, u64, Prog&, bool) { return false; }
bool discover_table_impl(const u8*, u64, Prog&, bool) { return false; }
}  // namespace dtx

}  // namespace mc::m2
