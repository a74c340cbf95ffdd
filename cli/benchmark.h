// The hidden b command: compresses one input with several configurations
// into memory, decodes each result and prints one row per configuration.
#pragma once

#include "cli/args.h"

namespace mkav::cli {

// Input: the first word; configurations: "-" + a tier name, or a codec name
// (default "-fast" and "-balanced"). Exit code 1 for a configuration that
// names neither, 3 when any row failed, else 0.
int BenchmarkCommand(const Args& args);

}  // namespace mkav::cli
