// Record layout planning: for a segment suspected to hold fixed-width binary
// records of width w, where the numeric fields lie (1, 2, 4 or 8 bytes,
// integer or float, either byte order), the stage chain of each field's
// column, and at which byte the first whole record begins. Fields are priced
// on a sample of records by `scost` and the cheapest non-overlapping set is
// chosen by a shortest path over the record's bytes, for every rotation.
#pragma once

#include <vector>

#include "coders/mathcodec/regions/raw_record_image.h"

namespace mc::m2 {

struct RecPlan {
  double cost = 1e300;  // estimated bits of the layout on the sample
  u64 width = 0;
  u64 head = 0;  // bytes before the first record, below width
  std::vector<Slot> slots;  // offsets from the record start, ascending
};

struct FieldPlan {
  double cost = 1e300;
  std::vector<Stage> stages;
};

// Plans records of width w (> 0) from the sample; false when the sample
// holds fewer than 65 records. The segment serves the grid refinement.
bool record_plan(const u8* data, u64 len, const u8* sample, u64 sample_len, u64 w, RecPlan& plan);

// The cheapest stage chain of one field column of width f (1, 2, 4 or 8):
// true when one was priced below 1e299. `doubles` holds the same column as
// numbers (the float values for a float field).
bool choose_field(const mcvec<i64>& column, int f, bool is_float, const mcvec<double>& doubles,
                  FieldPlan& fp);

// Estimated bits of a column under a chain: its final column, its side
// streams and a charge per stage.
double chain_cost(const std::vector<Stage>& chain, const mcvec<i64>& column);

}  // namespace mc::m2
