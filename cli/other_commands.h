// The commands that other parts of the engine complete: convert (foreign
// archives into native ones) and repair (from a recovery record).
#pragma once

#include "cli/args.h"

namespace mkav::cli {

// Converts every word in order; with two or more words a closing count
// line. Exit code 3 when any failed, else 0.
int ConvertCommand(Args& args);

// Converts one foreign archive beside itself, asking for its password when
// it needs one (kept in `args` for the next archive); false when it failed
// (its message printed, with the entries that could not be converted or
// read). `*checked` tells whether a check covered every file read from it.
bool ConvertOne(Args& args, const std::string& archive, bool* checked);

// Repairs the archive of word 2 from its recovery record into word 3 (or
// name.repaired.kav beside it); reads its own words. The damaged archive is
// never changed and an existing output never replaced. Returns the exit
// code.
int RepairCommand(int argc, char** argv);

}  // namespace mkav::cli
