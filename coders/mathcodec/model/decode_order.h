// Decode orders of a planned frame: the classes in an order where every
// class follows the classes its keys and count link read, and per class the
// slots in an order where every slot follows the same-class slots its
// stages read. A cycle is reported, never broken.
#pragma once

#include <set>

#include "coders/mathcodec/model/frame.h"

namespace mc::m2::dtx {

// Class decode order, by passes: each pass appends, in index order, every
// class whose dependencies (count links, the first number of every stage
// key of a named class, both numbers of a kind-7 key; itself excepted) are
// placed. False on a cycle, `order` then holding the classes placed.
bool topo_order(const tv::Frame& fr, mcvec<int>& order);

// Adds to `deps` the slots of class `cls` (index `c` in its frame) that slot
// `s`'s two stage lists read through keys of kinds 0 to 3 and 6 naming `c`.
void slot_deps_of(const tv::Cls& cls, int c, u64 s, std::set<int>& deps);

// Slot order of class `c`: repeatedly the lowest ready slot. False on a
// cycle, `order` then partial.
bool slot_order(const tv::Frame& fr, int c, mcvec<int>& order);

// Replaces the decoding list of class `c`: its latents in order, then its
// slots in `slot_order`. False on a cycle, the list then unchanged.
bool set_class_steps(tv::Frame& fr, int c);

// The value format of slot `i` of the class.
const tv::Fmt& slot_fmt(const tv::Cls& cls, u64 i);

// Slot `i` of the class: the slot of the part its slot index names.
const tv::Slot& slot_at(const tv::Cls& cls, u64 i);
tv::Slot& slot_at(tv::Cls& cls, u64 i);

}  // namespace mc::m2::dtx
