// The summary lines of the jobs that write a new archive (the jobs
// themselves are the job controller's `start_compress` and
// `start_convert`).
#pragma once

#include <string>

#include "core/common/types.h"

// "Done: " + input size + " -> " + archive size, the ratio and bits per
// byte when both are above 0, the seconds, and the speed when they are
// above 0.
std::string CompressSummary(mkav::u64 input, mkav::u64 archive, double seconds);
// "Done: " + source size + " -> " + target size, the target's share of the
// source when the source is not empty, then ", every file checked, in " and
// the seconds.
std::string ConvertSummary(mkav::u64 source, mkav::u64 target, double seconds);
