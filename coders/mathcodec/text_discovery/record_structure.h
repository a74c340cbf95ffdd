// Record structure of a discovered text: the class that ends a record, the
// records cut into runs of equal classes, run lengths given by another
// class's slot (count links), run lengths that repeat, the record layouts,
// and slots whose values index another class's rows within the record.
#pragma once

#include <map>

#include "coders/mathcodec/slots/discovery_state.h"

namespace mc::m2::dtx {

// Fills `rec_of_line` and `n_records`: a line of class `end_cls` is the
// last line of its record; end_cls < 0 makes the whole text one record.
void make_records(TD& td, int end_cls);

// Fills `rec_runs` from `rec_of_line` and `cls_of_line`.
void make_runs(TD& td);

// The record phase of a discovery attempt, after assignment: sets the
// frame's end class and the state's records, runs, `rec_first_row`,
// `count_links`, `run_len_sets`, `layouts` and `free_runs`; returns the
// pointer slots per class and the parent keys for planning.
void record_structure(TD& td, std::map<int, mcvec<PtrSlot>>& ptr_slots, mcvec<ParKey>& par_keys);

}  // namespace mc::m2::dtx
