// Token column planning: how the texts of a token slot (table cells and
// field values that are not numbers) are coded, one of the token modes 0
// to 2 by their cost estimates or mode 3, one dictionary in first-seen
// order whose new entries are spelled out under clustered byte contexts,
// with the value stages of its index column.
#pragma once

#include <string>

#include "coders/mathcodec/search/pipeline_search.h"

namespace mc::m2::dtx {

// The dictionary part of token mode 3 and its estimated bits.
struct Dict1Plan {
  u32 terminator = 0;        // the smallest byte no entry holds
  u32 clusters = 1;          // byte-context clusters
  mcvec<u32> context_map;    // per context (previous byte, 256 at an entry's start), its cluster
  double cost = 1e300;       // 1e300: no plan (every byte value occurs)
};

// Plans the dictionary of `texts` in first-seen order: the terminator, and
// with `cluster` the contexts merged greedily while a merge saves bits
// (numbered by falling size), else one cluster for all.
Dict1Plan dict1_plan(const mcvec<std::string>& texts, bool cluster);

// Plans the token slot `slot` for `texts` at effort `tier` (0 cheapest; 2
// and above also tries coding the texts without their blanks): its token
// mode and, for mode 3, its settings and the stages of the index column
// (tried with `keys` as contexts and each of `extra`, may be null) and of
// the blank counts. Mode 3 replaces the plain mode only when estimated
// cheaper; at tier 0 whenever a terminator exists. Only when mode 3 is
// chosen, `ids` receives each row's dictionary index and `index` the index
// column after the stages.
void plan_token(Sand& sb, tv::Slot& slot, const mcvec<std::string>& texts, const mcvec<tv::Key>& keys,
                mcvec<i64>& ids, mcvec<i64>& index, const mcvec<tv::TStage>* extra, int tier);

}  // namespace mc::m2::dtx
