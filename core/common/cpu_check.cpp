// Built for the x86-64 baseline: nothing here may run an instruction of the
// level it tests, so it uses no inline library code that other files build
// for the higher level.
#include "core/common/cpu_check.h"

#include <cpuid.h>

#include "core/common/cpu_check_system.h"

namespace mkav {
namespace {

const char kRefusal[] =
    "Marvane KAV needs a processor with AVX2 and FMA (x86-64-v3), and this "
    "one does not have them.\nMost PCs made since about 2015 do.\n";

bool Bit(unsigned word, int bit) { return ((word >> bit) & 1) != 0; }

// The extended control register 0: which register states the system saves.
unsigned long long ReadXcr0() {
  unsigned low = 0;
  unsigned high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<unsigned long long>(high) << 32) | low;
}

}  // namespace

CpuFeatures ReadCpuFeatures() {
  CpuFeatures f{};
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    f.sse3 = Bit(c, 0);
    f.ssse3 = Bit(c, 9);
    f.fma = Bit(c, 12);
    f.cx16 = Bit(c, 13);
    f.sse41 = Bit(c, 19);
    f.sse42 = Bit(c, 20);
    f.movbe = Bit(c, 22);
    f.popcnt = Bit(c, 23);
    f.xsave = Bit(c, 26);
    f.osxsave = Bit(c, 27);
    f.avx = Bit(c, 28);
    f.f16c = Bit(c, 29);
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.bmi1 = Bit(b, 3);
    f.avx2 = Bit(b, 5);
    f.bmi2 = Bit(b, 8);
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) {
    f.lahf = Bit(c, 0);
    f.lzcnt = Bit(c, 5);
  }
  // xgetbv exists only where the system has enabled it (OSXSAVE); the XMM
  // and YMM states (bits 1 and 2) must both be saved for AVX to be usable.
  f.os_avx_state = f.osxsave && (ReadXcr0() & 6) == 6;
  return f;
}

const char* CpuRefusal(const CpuFeatures& f) {
  const bool level = f.sse3 && f.ssse3 && f.sse41 && f.sse42 && f.popcnt &&
                     f.cx16 && f.lahf && f.avx && f.avx2 && f.bmi1 && f.bmi2 &&
                     f.f16c && f.fma && f.lzcnt && f.movbe && f.xsave &&
                     f.osxsave && f.os_avx_state;
  return level ? nullptr : kRefusal;
}

void CheckCpu(const CpuFeatures& features) {
  const char* refusal = CpuRefusal(features);
  if (refusal == nullptr) return;
  EndRefused(refusal);
}

void CheckCpu() { CheckCpu(ReadCpuFeatures()); }

}  // namespace mkav
