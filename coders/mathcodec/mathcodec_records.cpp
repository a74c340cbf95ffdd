/*
 * Entry points that each fail by name, leaving the object and the containers passed to them
 * unchanged.
 */
#include "coders/mathcodec/mathcodec_records.h"

namespace mc::m2::dtx {

void make_records(TD&, int) { fail("make_records is not built"); }

void make_runs(TD&) { fail("make_runs is not built"); }

void record_structure(TD&, std::map<int, mcvec<PtrSlot>>&, mcvec<ParKey>&) { fail("record_structure is not built"); }

}  // namespace mc::m2::dtx
