// The C++ exception-data pass of the x64 unwind filter. Functions with
// Microsoft C++ exception handling carry, after their unwind codes, a
// handler RVA and a pointer to a function-information table (the fixed
// layout of magic 0x19930520 to 0x19930522, or the newer compressed layout).
// The RVAs inside those tables usually point just past each other; the pass
// stores them as differences from where they are expected and marks the
// handler field (bit 31; bit 30 for the fixed layout) so that decoding knows
// what it changed. Every change is journalled first.
#pragma once

#include <vector>

#include "core/common/types.h"
#include "core/filters/unwind_image.h"

namespace mkav::unwind {

// Runs over `functions` in order, encoding or decoding; `journal` and
// `stats` may be null. Records and tables that do not fit expectations are
// left as they are (or as far as the pass got); nothing is read or written
// outside the image's buffer.
void EhPass(u8* data, const Pe& pe, const std::vector<Entry>& functions, bool encode,
            Journal* journal, UnwindStats* stats);

// Reads one compressed integer of the compressed layout (its length in the
// low bits of the first byte: 0 one byte, 01 two, 011 three, 0111 four, 1111
// five with the value in the last four); returns the bytes used, 0 when they
// are not all within `available`.
int ReadUns(const u8* p, u64 available, u32* value);

}  // namespace mkav::unwind
