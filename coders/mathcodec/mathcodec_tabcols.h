// Column planning of a discovered table: how every slot of the table frame
// is coded (stage pipeline, context keys, token mode), chosen on the row
// sample with effort spent by each column's share of the estimated cost,
// predictions from the columns a column depends on, and the plan of a
// structurally alike column reused where it stays cheap.
#pragma once

#include <memory>

#include "coders/mathcodec/mathcodec_sand.h"
#include "coders/mathcodec/mathcodec_tablekind.h"

namespace mc::m2::dtx {

// Plans every slot of the frame of `tf` (delimiter, quote, line flags,
// column count and the column templates set) over `parsed`, the parse of
// the row sample under that frame. Costs measured on the sample are scaled
// to the table by data_len / sample_len. Returns the sandbox whose frame
// holds the plans (class and slot decoding orders still unset). The
// thread's planning settings hold the table values only for the call and
// are restored on every exit; exceptions of the planners pass through.
std::unique_ptr<Sand> plan_table(const TF& tf, const TParsed& parsed, u64 sample_len, u64 data_len, bool debug);

}  // namespace mc::m2::dtx
