// The start-up refusal of processors below the x86-64-v3 level, which the
// rest of the code is compiled for. Its source is built for the x86-64
// baseline so that the check itself runs on any x86-64 processor.
#pragma once

namespace mkav {

// The features of the x86-64-v3 level (with the v2 level below it), and
// whether the operating system saves the AVX registers. Trivial (no inline
// code to share with files built for the higher level): value-initialise it.
struct CpuFeatures {
  bool sse3;
  bool ssse3;
  bool sse41;
  bool sse42;
  bool popcnt;
  bool cx16;
  bool lahf;
  bool avx;
  bool avx2;
  bool bmi1;
  bool bmi2;
  bool f16c;
  bool fma;
  bool lzcnt;
  bool movbe;
  bool xsave;
  bool osxsave;
  bool os_avx_state;
};

// The features of this processor, read with cpuid and xgetbv.
CpuFeatures ReadCpuFeatures();

// Null when `features` has the whole level; otherwise the message that
// refuses the processor (two lines, each ending in a line break).
const char* CpuRefusal(const CpuFeatures& features);

// Returns when `features` has the level; otherwise writes the refusal to
// standard error (when there is one) and ends the process with exit code 1.
void CheckCpu(const CpuFeatures& features);

// CheckCpu of this processor's features.
void CheckCpu();

}  // namespace mkav
