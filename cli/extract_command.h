// The reading commands on native archives: d (extract, also to standard
// output and as the decompressing filter), t (test) and l (list).
#pragma once

#include "cli/args.h"

namespace mkav::cli {

// Runs d, or t when `test`; returns the exit code.
int DecompressCommand(const Args& args, bool test);

// Runs l on the first word; returns the exit code.
int ListCommand(const Args& args);

}  // namespace mkav::cli
