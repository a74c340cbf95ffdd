#include "core/common/cores.h"

#include <sched.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/common/cores_report.h"
#include "core/common/cores_system.h"

namespace mkav {
namespace {

const char kCpuFolder[] = "/sys/devices/system/cpu/";

// The processors in the calling thread's affinity mask; empty when it cannot
// be read.
std::vector<int> AllowedCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// One number from the start of a small system file (package ids may be -1).
bool ReadNumber(const std::string& path, i64& value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> value);
}

bool ReadCpuNumber(int cpu, const char* file, i64& value) {
  return ReadNumber(kCpuFolder + ("cpu" + std::to_string(cpu)) + "/" + file,
                    value);
}

// Lowest and highest capacity of every processor the system lists; false
// when none has one.
bool SystemCapacityRange(u32& lowest, u32& highest) {
  std::error_code ec;
  bool any = false;
  for (const auto& item : std::filesystem::directory_iterator(kCpuFolder, ec)) {
    const std::string name = item.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        !std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    i64 capacity = 0;
    if (!ReadNumber(item.path().string() + "/cpu_capacity", capacity) ||
        capacity < 0) {
      continue;
    }
    const u32 c = static_cast<u32>(capacity);
    lowest = any ? std::min(lowest, c) : c;
    highest = any ? std::max(highest, c) : c;
    any = true;
  }
  return any;
}

// Restricts the calling thread, and so every thread it starts later, to
// `cpus`; 0 or the system error.
int RestrictTo(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu : cpus) CPU_SET(cpu, &mask);
  return sched_setaffinity(0, sizeof mask, &mask) == 0 ? 0 : errno;
}

}  // namespace

int UsableCores() {
  int n = static_cast<int>(AllowedCpus().size());
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

u64 AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) {
      return static_cast<u64>(kib) * 1024;
    }
  }
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  return static_cast<u64>(info.freeram) * info.mem_unit;
}

// Linux has no per-process power throttling to switch off.
bool cores_system::SwitchOffPowerThrottling() { return false; }

std::string cores_system::ChooseAndRestrict(bool restrict) {
  if (!restrict) return "all (-allcores)";
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.empty()) return "all (CPU sets unreadable)";
  std::vector<CpuCapacity> allowed;
  for (int cpu : cpus) {
    i64 capacity = 0;
    if (ReadCpuNumber(cpu, "cpu_capacity", capacity) && capacity >= 0) {
      allowed.push_back({cpu, static_cast<u32>(capacity)});
    }
  }
  u32 lowest = 0;
  u32 highest = 0;
  // Capacities known for only some allowed processors cannot rank them all.
  if (!allowed.empty() &&
      (allowed.size() != cpus.size() || !SystemCapacityRange(lowest, highest))) {
    return "all (CPU sets unreadable)";
  }
  FastCores choice = ChooseFastCores(allowed, lowest, highest);
  if (!choice.chosen.empty()) {
    const int error = RestrictTo(choice.chosen);
    if (error != 0) {
      choice.report = CoresReport("all (CPU sets refused, error %lu)",
                                  static_cast<unsigned long>(error));
    }
  }
  return choice.report;
}

int ThreadsPerCore() {
  static const int kept = [] {
    std::vector<CoreSeat> seats;
    for (int cpu : AllowedCpus()) {
      i64 package = 0;
      i64 core = 0;
      if (ReadCpuNumber(cpu, "topology/physical_package_id", package) &&
          ReadCpuNumber(cpu, "topology/core_id", core)) {
        seats.push_back({static_cast<int>(package), static_cast<int>(core)});
      }
    }
    return ThreadsPerCoreOf(seats);
  }();
  return kept;
}

}  // namespace mkav
