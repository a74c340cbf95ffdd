/*
 * Entry points that stop with a failure naming the function, so a caller that reaches one gets no
 * partial result back.
 */
#include "coders/mathcodec/mathcodec_group.h"

namespace mc::m2::dtx {

void form(const Lines&, const Keys&, int, u64, const mcvec<char>*, mcvec<Grp>&, bool) { fail("form is not built"); }

void split_exact(const Lines&, char, int, const mcvec<u32>&, u64, mcvec<Grp>&) { fail("split_exact is not built"); }

void assign(TD&, const std::unordered_map<std::string, int>&, const mcvec<int>&, const mcvec<int>&) {
  fail("assign is not built");
}

}  // namespace mc::m2::dtx
