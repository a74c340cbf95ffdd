// Machine facts that size every worker pool: usable processors, free memory,
// hardware threads per core, and the start-up step that confines the process
// to its fastest cores.
#pragma once

#include <string>
#include <vector>

#include "core/common/types.h"

namespace mkav {

// Logical processors the process may use (its affinity mask), at least 1.
// Falls back to the hardware concurrency when the mask cannot be read.
int UsableCores();

// Physical memory available now, in bytes; 0 when the system does not say.
u64 AvailableMemory();

// Called once at start-up, before any pool is sized and before other threads
// start: the restriction holds for the calling thread and the threads it
// starts later. With `restrict`, limits them to the allowed processors of the
// highest capacity when the machine has more than one kind of core. Returns
// one line beginning "cores: " that says what was done. Never fails.
std::string PreferFastCores(bool restrict);

// The line PreferFastCores returns: "cores: " + `report` (what was done
// about the cores), then ", power throttling off" when `throttling_off` (the
// system switched the process's power throttling off).
std::string CoresLine(const std::string& report, bool throttling_off);

// Logical processors per physical core among those the process may use,
// rounded to nearest, at least 1. Computed on the first call and kept.
int ThreadsPerCore();

// One allowed processor and its capacity (higher is faster).
struct CpuCapacity {
  int cpu;
  u32 capacity;
};

// The decision of PreferFastCores: `report` is the text after "cores: ";
// `chosen` lists the processors to restrict to, empty when nothing changes.
struct FastCores {
  std::string report;
  std::vector<int> chosen;
};

// Chooses among the `allowed` processors those of the highest capacity.
// `lowest` and `highest` are the capacities over the whole system.
FastCores ChooseFastCores(const std::vector<CpuCapacity>& allowed, u32 lowest,
                          u32 highest);

// Where one logical processor sits: its package and its core in that package.
struct CoreSeat {
  int package;
  int core;
};

// (c + k/2) / k for c processors on k distinct cores, at least 1.
int ThreadsPerCoreOf(const std::vector<CoreSeat>& processors);

}  // namespace mkav
