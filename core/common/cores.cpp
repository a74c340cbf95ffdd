/*
 * Picks the processors of highest capacity among those allowed, words the outcome as a report
 * line, and estimates the threads per core. Choosing and counting work only on the lists passed
 * in; PreferFastCores leaves the dealings with the system to cores_system.
 */
#include "core/common/cores.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/common/cores_report.h"
#include "core/common/cores_system.h"

namespace mkav {

std::string CoresReport(const char* format, unsigned long a, unsigned long b) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string CoresLine(const std::string& report, bool throttling_off) {
  return "cores: " + report + (throttling_off ? ", power throttling off" : "");
}

// Throttling goes off first, whatever is done about the cores.
std::string PreferFastCores(bool restrict) {
  const bool throttling_off = cores_system::SwitchOffPowerThrottling();
  return CoresLine(cores_system::ChooseAndRestrict(restrict), throttling_off);
}

FastCores ChooseFastCores(const std::vector<CpuCapacity>& allowed, u32 lowest,
                          u32 highest) {
  FastCores result;
  if (allowed.empty()) {
    result.report = "all (no CPU sets listed)";
    return result;
  }
  u32 top = 0;
  for (const CpuCapacity& c : allowed) top = std::max(top, c.capacity);
  for (const CpuCapacity& c : allowed) {
    if (c.capacity == top) result.chosen.push_back(c.cpu);
  }
  if (result.chosen.size() == allowed.size()) {
    // All allowed processors tie for the top capacity, so there is nothing to narrow and the
    // choice is handed back empty.
    result.chosen.clear();
    const unsigned long n = allowed.size();
    if (lowest == highest) {
      result.report = CoresReport("all %lu (one kind of core)", n);
    } else if (top == highest) {
      result.report = CoresReport("%lu (performance cores only already)", n);
    } else {
      result.report = CoresReport("%lu (no performance core among those allowed)", n);
    }
    return result;
  }
  result.report =
      CoresReport("%lu performance of %lu", result.chosen.size(), allowed.size());
  return result;
}

int ThreadsPerCoreOf(const std::vector<CoreSeat>& processors) {
  std::vector<std::pair<int, int>> cores;
  for (const CoreSeat& p : processors) cores.emplace_back(p.package, p.core);
  std::sort(cores.begin(), cores.end());
  const std::size_t c = cores.size();
  // unique drops only adjacent repeats, hence the sort; k is the number of distinct package and
  // core pairs.
  const std::size_t k =
      std::unique(cores.begin(), cores.end()) - cores.begin();
  if (k == 0) return 1;
  // Adding k / 2 rounds the average to the nearest whole number: 24 processors on 16 cores give 32
  // / 16 = 2, 20 on 14 give 27 / 14 = 1.
  return std::max(1, static_cast<int>((c + k / 2) / k));
}

}  // namespace mkav
