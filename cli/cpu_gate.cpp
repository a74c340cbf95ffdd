// Refuses a processor below the level the program is built for before any
// code built for that level runs: the earliest constructor of the process.
#include "core/common/cpu_check.h"

namespace {

__attribute__((constructor(101))) void RefuseOldProcessor() { mkav::CheckCpu(); }

}  // namespace
