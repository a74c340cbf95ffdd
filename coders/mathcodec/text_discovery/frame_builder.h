// The frame builder of text discovery: groups of like lines get templates,
// templated groups and successor lines become classes, every line is
// assigned a class, records are cut, and the slots are planned.
#pragma once

#include <string>

#include "coders/mathcodec/text_discovery/group_templates.h"

namespace mc::m2::dtx {

// A line class before it is numbered: a templated group (`kind` 0) or a
// successor entry (`kind` 1), placed by its first line.
struct ClassEntry {
  u64 first = 0;
  int kind = 0;
  u64 group = 0;
  u64 succ = 0;
};

// The classes of the template phase in class order: every templated group
// and every successor entry, by first line.
mcvec<ClassEntry> class_entries(const GroupPhase& ph);

// "L" and the index for a templated class, "misc" for the catch-all class.
std::string class_name(int cls, int misc_cls);

// A line of a non-exact group fell to the catch-all class `misc_cls`: a
// template read from a sample missed it, so the attempt is worth repeating
// without sampling.
bool sample_missed(const mcvec<Grp>& groups, const mcvec<int>& cls_of_line, int misc_cls);

// The text after the last '\n' (from offset `tail` of `size` bytes) and the
// catch-all lines (`misc_bytes`) together are more than a tenth of it.
bool misc_share_rejected(u64 size, u64 tail, u64 misc_bytes);

// One attempt over the keyed lines of `td`: 0 accepted (the frame in
// `td.sand` is the program and the thread's text hints are filled), 1
// rejected, 2 retry without sampling (only with `first_try`).
int run(TD& td, bool first_try);

}  // namespace mc::m2::dtx
