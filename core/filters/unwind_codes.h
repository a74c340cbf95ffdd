// A simulated prologue turned back into the unwind description a Windows x64
// compiler writes for the function: bytes 1 to 3 of an UNWIND_INFO record
// (prologue size, code slot count, frame register and offset) and its array
// of unwind codes. The unwind filter uses it both ways: to test whether a
// stored description is reproduced exactly, and to recreate the ones it left
// out. The three variants differ in what counts into the prologue size.
#pragma once

#include <vector>

#include "core/common/types.h"
#include "core/filters/x64_prologue.h"

namespace mkav::unwind {

// Unwind operations of the Windows x64 format.
enum UnwindOp : u8 {
  kPushNonvol = 0,
  kAllocLarge = 1,
  kAllocSmall = 2,
  kSetFpreg = 3,
  kSaveNonvol = 4,
  kSaveNonvolFar = 5,
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
};

// One unwind code before it is written.
struct Code {
  u32 offset = 0;  // code offset in the prologue: the end of its instruction
  u8 op = 0;
  u8 info = 0;
  u8 extra_slots = 0;  // 0, 1 or 2 further 16-bit slots
  u16 slot1 = 0, slot2 = 0;
};

// Fills *codes (cleared first) with the codes of the prologue, latest first,
// sets the frame register and the frame offset / 16 (both 0 without a frame
// register), and returns the prologue size. use_fp has effect only when the
// prologue set a frame pointer; fp_info puts the frame offset into the
// SET_FPREG code's info. variant: 0 counts the cookie, EH-state and stack-fill
// ends into the size, 1 the funclet frame, 2 as 0 with every code offset 0.
int BuildCodes(const x64::Prologue& p, bool use_fp, bool fp_info, int variant,
               std::vector<Code>* codes, int* fp_reg, int* fp_off16);

// Writes bytes 1 to 3 of an UNWIND_INFO record and its code slots (padded to
// an even count) at out; byte 0 is the caller's. Returns the slot count, or
// -1, having written part of it, when the size, the slot count or an offset
// exceeds 255 or the record would exceed `capacity` bytes.
int WriteCodes(u8* out, u32 prolog_size, int fp_reg, int fp_off16, const std::vector<Code>& codes,
               u64 capacity);

}  // namespace mkav::unwind
