// The x64 unwind filter (filter 14, "x64+unwind") for Windows x64 images
// (PE32+): every unwind description that the function's own prologue
// regenerates exactly is replaced by a stub, the function table is packed
// into three small number streams, C++ exception tables are rewritten as
// differences, and the image is marked in its Win32VersionValue field.
// Extraction restores every byte. The file keeps its length; a stream under
// filter 14 runs the x64 streaming filter over each file after this step.
//
// State (journals, statistics, scratch) is per thread: different files may
// be filtered on different threads at once.
#pragma once

#include "core/common/types.h"

namespace mkav {

// Files larger than this (512 MiB) are not filtered: a stream under filter 14
// stores them as they are.
constexpr u64 kUnwindFileLimit = 536870912;

// The statistics of the calling thread's last UnwindEncodeChecked.
struct UnwindStats {
  u32 functions = 0;     // entries of the exception directory
  u32 unwind_infos = 0;  // distinct unwind records examined
  u32 rebuilt = 0;       // replaced by a regenerable stub
  u32 chained = 0;       // replaced by the chained stub
  u32 kept = 0;          // left as they were
  u32 eh_handlers = 0;   // handler records marked by the C++ exception pass
  u32 eh_tables = 0;     // C++ tables it visited
  u32 variant = 0xFFFFFFFF;  // the prologue-size variant, until chosen
  u32 applied = 0;       // 1 when the image was transformed and verified
};

// Looks at the first n bytes of a file (callers pass at most 4096): 1 for an
// unmarked x64 image worth filtering (PE32+, Win32VersionValue 0, an
// exception directory of at least 12 bytes, headers and section table within
// the n bytes); -1 for an image this filter already marked, or one whose PE
// header lies beyond the n bytes; 0 for anything else.
int UnwindCandidate(const u8* data, u64 n);

// The per-file step of filter 14: filters the whole file in place when its
// first 4096 bytes are a candidate (1 above), keeping the change only when it
// decodes back exactly; otherwise leaves it as it is.
void UnwindStepFile(u8* data, u64 n);

// The filter with its verification: true when the buffer now holds the
// encoded image, false when it is unchanged.
bool UnwindEncodeChecked(u8* data, u64 n);

// Restores a marked image in place; leaves anything else alone. A damaged
// marked image is restored as far as it goes; nothing outside the buffer is
// ever read or written.
void UnwindDecode(u8* data, u64 n);

// One file through filter 14: UnwindStepFile then the x64 streaming filter;
// and back: the x64 filter undone, then UnwindDecode.
void X64PeEncodeFile(u8* data, u64 n);
void X64PeDecodeFile(u8* data, u64 n);

UnwindStats LastUnwindStats();

}  // namespace mkav
