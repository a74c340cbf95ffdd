/*
 * Turns a simulated prologue into Windows x64 unwind codes and those into bytes. BuildCodes makes
 * a code for each operation it keeps, moves register saves to the end of the last push or
 * allocation, sorts the codes latest first and works out the prologue size. WriteCodes stores the
 * list in the order given, so the sort decides the final bytes.
 */
#include "core/filters/unwind_codes.h"

#include <algorithm>

#include "core/common/thread_owned.h"

namespace mkav::unwind {

namespace {

// A code being built: its place in creation order decides ties.
struct Rec {
  Code code;
  bool is_save = false;
  u32 seq = 0;
};

// The low half goes first: 0x12345 becomes 0x2345 and 0x0001.
void TwoSlots(Code* c, i64 t) {
  c->extra_slots = 2;
  c->slot1 = static_cast<u16>(t);
  c->slot2 = static_cast<u16>(static_cast<u64>(t) >> 16);
}

// Picks the shortest form that holds t: 128 is a small allocation with info 15, 136 a large one
// with the single slot 17. Sizes above 0x7FFF8, where t / 8 no longer fits 16 bits, or not
// divisible by 8 go unscaled into two slots with info 1.
Code Allocation(i64 t) {
  Code c;
  c.op = kAllocLarge;
  if (t > 128) {
    if (t > 0x7FFF8 || t % 8 != 0) {
      c.info = 1;
      TwoSlots(&c, t);
    } else {
      c.extra_slots = 1;
      c.slot1 = static_cast<u16>(t / 8);
    }
  } else if (t % 8 != 0) {
    c.info = 1;
    TwoSlots(&c, t);
  } else if (t > 0) {
    c.op = kAllocSmall;
    c.info = static_cast<u8>(t / 8 - 1);
  } else {
    c.extra_slots = 1;  // an allocation of 0
  }
  return c;
}

// A save at t bytes above the stack pointer after the prologue: scaled by
// `unit` when it fits, else the far form with t in two slots.
Code Save(i64 t, int reg, u8 near_op, u8 far_op, i64 unit, i64 near_limit) {
  Code c;
  c.info = static_cast<u8>(reg);
  // The callers' limits, 0x7FFFF for unit 8 and 0xFFFFF for unit 16, keep t / unit within 16 bits.
  if (t % unit == 0 && t >= 0 && t <= near_limit) {
    c.op = near_op;
    c.extra_slots = 1;
    c.slot1 = static_cast<u16>(t / unit);
  } else {
    c.op = far_op;
    TwoSlots(&c, t);
  }
  return c;
}

}  // namespace

int BuildCodes(const x64::Prologue& p, bool use_fp, bool fp_info, int variant,
               std::vector<Code>* codes, int* fp_reg, int* fp_off16) {
  codes->clear();
  *fp_reg = 0;
  *fp_off16 = 0;
  use_fp = use_fp && p.fp_set;
  std::vector<Rec>& recs = ThreadOwned<std::vector<Rec>>();
  recs.clear();
  const i64 base = use_fp ? p.fp_alloc : p.alloc;
  for (const x64::Op& op : p.ops) {
    Rec r;
    switch (op.kind) {
      case x64::kOpPush:
        if ((x64::kNonvolatile & (u32{1} << op.reg)) != 0) {
          r.code.op = kPushNonvol;
          r.code.info = op.reg;
        } else {
          // Pushing a volatile register leaves nothing to restore, so only the stack movement is
          // described; info 0 stands for 8 bytes.
          r.code.op = kAllocSmall;  // 8 bytes
        }
        break;
      case x64::kOpAlloc: r.code = Allocation(op.value); break;
      case x64::kOpFramePointer:
        if (!use_fp) continue;
        r.code.op = kSetFpreg;
        if (fp_info) r.code.info = static_cast<u8>(op.value / 16);
        break;
      case x64::kOpSave:
        r.code = Save(base + op.value, op.reg, kSaveNonvol, kSaveNonvolFar, 8, 0x7FFFF);
        r.is_save = true;
        break;
      case x64::kOpSaveXmm:
        r.code = Save(base + op.value, op.reg, kSaveXmm128, kSaveXmm128Far, 16, 0xFFFFF);
        r.is_save = true;
        break;
      default: break;
    }
    r.code.offset = op.offset;
    r.seq = static_cast<u32>(recs.size());
    recs.push_back(r);
  }
  // Saves are described at the end of the last push or allocation.
  u32 last = 0;
  for (const Rec& r : recs) {
    if (!r.is_save) last = std::max(last, r.code.offset);
  }
  u32 largest = 0;
  for (Rec& r : recs) {
    // A save ending at 5 moves to 12 when the last push or allocation ends there; one ending later
    // keeps its own offset.
    if (r.is_save) r.code.offset = std::max(r.code.offset, last);
    largest = std::max(largest, r.code.offset);
  }
  // At equal offsets saves come first, then the code created later. As seq is unique, no two codes
  // tie and the result does not depend on the sort's handling of equals.
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) {
    if (a.code.offset != b.code.offset) return a.code.offset > b.code.offset;
    if (a.is_save != b.is_save) return a.is_save;
    return a.seq > b.seq;
  });
  u32 size = largest;
  if (variant == 1) {
    size = std::max(size, p.funclet_end);
  } else {
    size = std::max({size, p.cookie_end, p.ehstate_end, p.stos_end});
  }
  for (const Rec& r : recs) {
    codes->push_back(r.code);
    if (variant == 2) codes->back().offset = 0;
  }
  if (use_fp) {
    *fp_reg = static_cast<int>(p.fp_reg);
    *fp_off16 = p.fp_offset / 16;
  }
  return static_cast<int>(size);
}

int WriteCodes(u8* out, u32 prolog_size, int fp_reg, int fp_off16, const std::vector<Code>& codes,
               u64 capacity) {
  u64 slots = 0;
  for (const Code& c : codes) slots += 1 + c.extra_slots;
  // An odd slot count is padded, so 3 slots need 4 + 2 * 4 = 12 bytes.
  if (prolog_size > 255 || slots > 255 || capacity < 4 + 2 * (slots + (slots & 1))) return -1;
  out[1] = static_cast<u8>(prolog_size);
  out[2] = static_cast<u8>(slots);
  out[3] = static_cast<u8>(fp_reg | (fp_off16 << 4));
  u8* p = out + 4;
  for (const Code& c : codes) {
    if (c.offset > 255) return -1;
    *p++ = static_cast<u8>(c.offset);
    *p++ = static_cast<u8>(c.info << 4 | c.op);
    for (int s = 0; s < c.extra_slots; ++s) {
      const u16 v = s == 0 ? c.slot1 : c.slot2;
      *p++ = static_cast<u8>(v);
      *p++ = static_cast<u8>(v >> 8);
    }
  }
  if ((slots & 1) != 0) {
    *p++ = 0;
    *p++ = 0;
  }
  return static_cast<int>(slots);
}

}  // namespace mkav::unwind
