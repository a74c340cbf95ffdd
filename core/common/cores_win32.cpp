/*
 * Sizes and places the process's work on Windows by asking kernel32 about CPU sets, affinity and
 * memory. ChooseAndRestrict reads the CPU-set records, drops those the affinity mask excludes,
 * lets ChooseFastCores pick and stores the picked ids as the process's default CPU sets.
 * UsableCores and ThreadsPerCore read those defaults back, so they reflect the restriction only
 * when called after it. ThreadsPerCore keeps its first answer, which makes that order matter most
 * there.
 */
#include "core/common/cores.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "core/common/cores_report.h"
#include "core/common/cores_system.h"
#include "core/common/le_bytes.h"

namespace mkav {
namespace {

// CPU sets came with Windows 10 and the power-throttling switch later:
// they are looked up at run time so that the programs still start where
// they are missing.
using GetSystemCpuSetInformationFn = BOOL(WINAPI*)(void*, ULONG, PULONG, HANDLE, ULONG);
using GetProcessDefaultCpuSetsFn = BOOL(WINAPI*)(HANDLE, PULONG, ULONG, PULONG);
using SetProcessDefaultCpuSetsFn = BOOL(WINAPI*)(HANDLE, const ULONG*, ULONG);
using SetProcessInformationFn = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

// Yields null when the running Windows lacks the export, so callers must test the result before
// calling it. The cast passes through void* because the generic pointer of GetProcAddress has
// another signature.
template <class Function>
Function Kernel32(const char* name) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

// The fields of one SYSTEM_CPU_SET_INFORMATION record of the CPU-set type.
// They are read by offset: the compiler's headers may not declare it.
struct CpuSet {
  u32 id;
  u32 group;
  u32 logical;
  u32 core;
  u32 efficiency;
};

constexpr u32 kCpuSetType = 0;
// One past the last byte read, the efficiency at offset 18; a shorter record is skipped.
constexpr u32 kCpuSetFieldsEnd = 19;

// Every CPU-set record the system lists for this process; false when the
// list cannot be read.
bool ReadCpuSets(GetSystemCpuSetInformationFn get, std::vector<CpuSet>& sets) {
  // The first call, without a buffer, is expected to fail and only sets `length` to the bytes
  // needed.
  ULONG length = 0;
  get(nullptr, 0, &length, GetCurrentProcess(), 0);
  if (length == 0) return false;
  std::vector<u8> records(length);
  if (!get(records.data(), length, &length, GetCurrentProcess(), 0)) return false;
  // The second call rewrites `length`, so the walk is bounded by the smaller of it and the buffer.
  const std::size_t end = std::min<std::size_t>(length, records.size());
  for (std::size_t at = 0; end - at >= 8;) {
    const u8* record = records.data() + at;
    const u32 size = Le32(record);
    // A zero size would loop for ever and an oversized one would read past the end; the records
    // gathered so far are kept. With 64 bytes of 32-byte records, `at` goes 0, 32, 64 and the loop
    // ends.
    if (size == 0 || size > end - at) break;
    if (Le32(record + 4) == kCpuSetType && size >= kCpuSetFieldsEnd) {
      sets.push_back({Le32(record + 8), Le16(record + 12), record[14], record[15], record[18]});
    }
    at += size;
  }
  return true;
}

// The process's affinity mask of processor group 0, when it can be read.
struct Affinity {
  bool known = false;
  DWORD_PTR mask = 0;
};

Affinity ProcessAffinity() {
  Affinity affinity;
  DWORD_PTR system = 0;
  affinity.known = GetProcessAffinityMask(GetCurrentProcess(), &affinity.mask, &system) != 0;
  return affinity;
}

// Sets outside group 0 are not described by the mask and so count as allowed.
bool Allowed(const CpuSet& set, const Affinity& affinity) {
  if (!affinity.known || set.group != 0) return true;
  // Shifting by 64 or more is undefined, hence the range test first. A mask of binary 1010 allows
  // logical processors 1 and 3.
  return set.logical < 64 && ((affinity.mask >> set.logical) & 1) != 0;
}

// The ids of the process's default CPU sets; empty when it has none.
std::vector<ULONG> DefaultCpuSets() {
  std::vector<ULONG> ids;
  const auto get = Kernel32<GetProcessDefaultCpuSetsFn>("GetProcessDefaultCpuSets");
  if (get == nullptr) return ids;
  ULONG count = 0;
  // Success with no buffer means there is nothing to list; a failure that sets `count` means ids
  // are waiting.
  if (get(GetCurrentProcess(), nullptr, 0, &count) || count == 0) return ids;
  ids.resize(count);
  if (!get(GetCurrentProcess(), ids.data(), count, &count)) return {};
  ids.resize(std::min<std::size_t>(count, ids.size()));
  return ids;
}

int HardwareThreads() { return static_cast<int>(std::thread::hardware_concurrency()); }

}  // namespace

bool cores_system::SwitchOffPowerThrottling() {
  const auto set = Kernel32<SetProcessInformationFn>("SetProcessInformation");
  if (set == nullptr) return false;
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  state.ControlMask = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
  // The control mask names the setting being decided, and its bit left clear here turns that
  // throttling off.
  state.StateMask = 0;
  return set(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state) != 0;
}

std::string cores_system::ChooseAndRestrict(bool restrict) {
  if (!restrict) return "all (-allcores)";
  const auto get = Kernel32<GetSystemCpuSetInformationFn>("GetSystemCpuSetInformation");
  const auto restrict_to = Kernel32<SetProcessDefaultCpuSetsFn>("SetProcessDefaultCpuSets");
  if (get == nullptr || restrict_to == nullptr) return "all (no CPU sets on this Windows)";
  std::vector<CpuSet> sets;
  if (!ReadCpuSets(get, sets)) return "all (CPU sets unreadable)";
  const Affinity affinity = ProcessAffinity();
  std::vector<CpuCapacity> allowed;
  u32 lowest = 0;
  u32 highest = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // The range covers excluded processors too, since ChooseFastCores expects the capacities of
    // the whole system.
    lowest = i == 0 ? sets[i].efficiency : std::min(lowest, sets[i].efficiency);
    highest = i == 0 ? sets[i].efficiency : std::max(highest, sets[i].efficiency);
    if (Allowed(sets[i], affinity)) {
      // `cpu` carries the CPU-set id here, not the logical processor number, because
      // SetProcessDefaultCpuSets takes ids.
      allowed.push_back({static_cast<int>(sets[i].id), sets[i].efficiency});
    }
  }
  FastCores choice = ChooseFastCores(allowed, lowest, highest);
  if (choice.chosen.empty()) return choice.report;
  const std::vector<ULONG> ids(choice.chosen.begin(), choice.chosen.end());
  if (!restrict_to(GetCurrentProcess(), ids.data(), static_cast<ULONG>(ids.size()))) {
    return CoresReport("all (CPU sets refused, error %lu)", GetLastError());
  }
  return choice.report;
}

int UsableCores() {
  int n = static_cast<int>(DefaultCpuSets().size());
  if (n == 0) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // A mask narrower than the system's is a real restriction, so its bits are counted; otherwise
    // the processors of all groups count, which one mask cannot express.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != system) {
      n = process == 0 ? HardwareThreads() : std::popcount(process);
    } else {
      n = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    }
  }
  if (n <= 0) n = HardwareThreads();
  return n > 0 ? n : 1;
}

u64 AvailableMemory() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the length is set beforehand.
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
}

int ThreadsPerCore() {
  static const int kept = [] {
    const auto get = Kernel32<GetSystemCpuSetInformationFn>("GetSystemCpuSetInformation");
    if (get == nullptr) return 1;
    const std::vector<ULONG> defaults = DefaultCpuSets();
    const Affinity affinity = ProcessAffinity();
    std::vector<CpuSet> sets;
    ReadCpuSets(get, sets);
    std::vector<CoreSeat> seats;
    for (const CpuSet& set : sets) {
      const bool counted = defaults.empty()
                               ? Allowed(set, affinity)
                               : std::find(defaults.begin(), defaults.end(), set.id) != defaults.end();
      // The group stands in for the package, as core numbers repeat between groups. Eight
      // processors on four cores give (8 + 2) / 4 = 2.
      if (counted) seats.push_back({static_cast<int>(set.group), static_cast<int>(set.core)});
    }
    return ThreadsPerCoreOf(seats);
  }();
  return kept;
}

}  // namespace mkav
