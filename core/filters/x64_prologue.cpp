#include "core/filters/x64_prologue.h"

#include <algorithm>
#include <initializer_list>

namespace mkav::x64 {

namespace {

constexpr int kMaxPrefixes = 14;
constexpr u64 kMaxLength = 15;
constexpr int kMaxInstructions = 32;
constexpr u64 kMaxPrologueEnd = 255;

struct Range {
  u8 first, last;
};

constexpr void Mark(std::array<u8, 256>& table, std::initializer_list<Range> ranges, u8 value) {
  for (const Range& r : ranges) {
    for (int op = r.first; op <= r.last; ++op) table[op] = value;
  }
}

constexpr OpcodeTables MakeTables() {
  OpcodeTables t;
  Mark(t.modrm,
       {{0x00, 0x03}, {0x08, 0x0B}, {0x10, 0x13}, {0x18, 0x1B}, {0x20, 0x23}, {0x28, 0x2B},
        {0x30, 0x33}, {0x38, 0x3B}, {0x63, 0x63}, {0x69, 0x69}, {0x6B, 0x6B}, {0x80, 0x81},
        {0x83, 0x8F}, {0xC0, 0xC1}, {0xC6, 0xC7}, {0xD0, 0xD3}, {0xD8, 0xDF}, {0xF6, 0xF7},
        {0xFE, 0xFF}},
       1);
  Mark(t.immediate,
       {{0x04, 0x04}, {0x0C, 0x0C}, {0x14, 0x14}, {0x1C, 0x1C}, {0x24, 0x24}, {0x2C, 0x2C},
        {0x34, 0x34}, {0x3C, 0x3C}, {0x6A, 0x6B}, {0x80, 0x80}, {0x83, 0x83}, {0xA8, 0xA8},
        {0xB0, 0xB7}, {0xC0, 0xC1}, {0xC6, 0xC6}, {0xCD, 0xCD}, {0xE4, 0xE7}},
       kImm8);
  Mark(t.immediate, {{0xC2, 0xC2}, {0xCA, 0xCA}}, kImm16);
  Mark(t.immediate, {{0xC8, 0xC8}}, kImm16Imm8);
  Mark(t.immediate,
       {{0x05, 0x05}, {0x0D, 0x0D}, {0x15, 0x15}, {0x1D, 0x1D}, {0x25, 0x25}, {0x2D, 0x2D},
        {0x35, 0x35}, {0x3D, 0x3D}, {0x68, 0x69}, {0x81, 0x81}, {0xA9, 0xA9}, {0xC7, 0xC7}},
       kImm32);
  Mark(t.immediate, {{0xA0, 0xA3}}, kImmAddress);
  Mark(t.immediate, {{0xB8, 0xBF}}, kImmMov);
  Mark(t.immediate, {{0x70, 0x7F}, {0xE0, 0xE3}, {0xEB, 0xEB}}, kRel8);
  Mark(t.immediate, {{0xE8, 0xE9}}, kRel32);
  Mark(t.immediate,
       {{0x06, 0x07}, {0x0E, 0x0E}, {0x16, 0x17}, {0x1E, 0x1F}, {0x27, 0x27}, {0x2F, 0x2F},
        {0x37, 0x37}, {0x3F, 0x3F}, {0x60, 0x61}, {0x82, 0x82}, {0x9A, 0x9A}, {0xC4, 0xC5},
        {0xCE, 0xCE}, {0xD4, 0xD6}, {0xEA, 0xEA}},
       kInvalid);
  Mark(t.immediate, {{0xF6, 0xF6}}, kImmGroupF6);
  Mark(t.immediate, {{0xF7, 0xF7}}, kImmGroupF7);
  Mark(t.map1_no_modrm,
       {{0x05, 0x09}, {0x0B, 0x0B}, {0x0E, 0x0E}, {0x30, 0x35}, {0x37, 0x37}, {0x77, 0x77},
        {0x80, 0x8F}, {0xA0, 0xA2}, {0xA8, 0xAA}, {0xC8, 0xCF}},
       1);
  Mark(t.map1_imm8, {{0x0F, 0x0F}, {0x70, 0x73}, {0xA4, 0xA4}, {0xAC, 0xAC}, {0xBA, 0xBA},
                     {0xC2, 0xC2}, {0xC4, 0xC6}},
       1);
  return t;
}

bool IsLegacyPrefix(u8 b) {
  switch (b) {
    case 0x66: case 0xF3: case 0x67: case 0xF0: case 0xF2:
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
      return true;
    default:
      return false;
  }
}

// Reads a VEX (C4, C5) or EVEX (62) prefix at code[p]; false when its bytes
// run out. Leaves p at the opcode.
bool VexPrefix(const u8* code, u64 end, u64* p, Insn* in) {
  const u8 kind = code[*p];
  const u64 length = kind == 0xC5 ? 2 : kind == 0xC4 ? 3 : 4;
  if (*p + length >= end) return false;
  const u8 b1 = code[*p + 1];
  in->vex = true;
  in->rex = 0x40 | ((b1 & 0x80) == 0 ? 4 : 0);
  if (kind == 0xC5) {
    in->map = 1;
  } else {
    in->map = kind == 0xC4 ? (b1 & 0x1F) : (b1 & 0x07);
    in->rex |= ((b1 & 0x40) == 0 ? 2 : 0) | ((b1 & 0x20) == 0 ? 1 : 0) |
               ((code[*p + 2] & 0x80) != 0 ? 8 : 0);
  }
  *p += length;
  return true;
}

// The immediate and branch sizes of a one-byte opcode; false for one that is
// invalid in 64-bit mode. Groups F6 and F7 are sized once ModRM is known.
bool OneByteSizes(const Insn& in, bool address_size, u8* imm, u8* branch) {
  const bool w = (in.rex & 8) != 0;
  switch (kTables.immediate[in.opcode]) {
    case kImm8: *imm = 1; break;
    case kImm16: *imm = 2; break;
    case kImm16Imm8: *imm = 3; break;
    case kImm32: *imm = in.operand_size_prefix && !w ? 2 : 4; break;
    case kImmAddress: *imm = address_size ? 4 : 8; break;
    case kImmMov: *imm = w ? 8 : in.operand_size_prefix ? 2 : 4; break;
    case kRel8: *branch = 1; break;
    case kRel32: *branch = 4; break;
    case kInvalid: return false;
    default: break;
  }
  return true;
}

}  // namespace

const OpcodeTables kTables = MakeTables();

bool Decode(const u8* code, u64 start, u64 end, Insn* out) {
  if (start >= end) return false;
  Insn in;
  u64 p = start;
  bool address_size = false;
  for (int count = 0; count < kMaxPrefixes && IsLegacyPrefix(code[p]); ++count) {
    in.operand_size_prefix |= code[p] == 0x66;
    in.rep_prefix |= code[p] == 0xF3;
    address_size |= code[p] == 0x67;
    in.legacy_prefix = true;
    if (++p >= end) return false;
  }
  bool has_modrm = false;
  u8 imm = 0, branch = 0;
  const u8 first = code[p];
  if (first >= 0x40 && first <= 0x4F) {
    in.rex = first;
    if (++p >= end) return false;
  } else if (first == 0xC4 || first == 0xC5 || first == 0x62) {
    if (!VexPrefix(code, end, &p, &in)) return false;
  }
  in.opcode = code[p++];
  if (in.vex) {
    has_modrm = !(in.map == 1 && in.opcode == 0x77);
    const bool imm8 = in.map == 3 || (in.map == 1 && ((in.opcode >= 0x70 && in.opcode <= 0x73) ||
                                                      in.opcode == 0xC2 ||
                                                      (in.opcode >= 0xC4 && in.opcode <= 0xC6)));
    imm = has_modrm && imm8 ? 1 : 0;
  } else if (in.opcode != 0x0F) {
    if (!OneByteSizes(in, address_size, &imm, &branch)) return false;
    has_modrm = kTables.modrm[in.opcode] != 0;
  } else {
    if (p >= end) return false;
    const u8 second = code[p++];
    if (second == 0x38 || second == 0x3A) {
      if (p >= end) return false;
      in.map = second == 0x38 ? 2 : 3;
      in.opcode = code[p++];
      has_modrm = true;
      imm = second == 0x3A ? 1 : 0;
    } else {
      in.map = 1;
      in.opcode = second;
      if (second >= 0x80 && second <= 0x8F) {
        branch = 4;
      } else {
        has_modrm = kTables.map1_no_modrm[second] == 0;
        imm = kTables.map1_imm8[second] != 0 ? 1 : 0;
      }
    }
  }
  if (has_modrm) {
    if (p >= end) return false;
    in.modrm = code[p];
    in.modrm_offset = static_cast<u32>(p++);
    const int mod = in.modrm >> 6, rm = in.modrm & 7, reg = (in.modrm >> 3) & 7;
    if (mod != 3 && rm == 4) {
      if (p >= end) return false;
      if (mod == 0 && (code[p] & 7) == 5) in.disp_size = 4;
      ++p;
    }
    if (mod == 0 && rm == 5) {
      in.rip_relative = true;
      in.disp_size = 4;
    } else if (mod == 1) {
      in.disp_size = 1;
    } else if (mod == 2) {
      in.disp_size = 4;
    }
    if (!in.vex && in.map == 0 && reg <= 1) {
      const u8 kind = kTables.immediate[in.opcode];
      if (kind == kImmGroupF6) imm = 1;
      if (kind == kImmGroupF7) imm = in.operand_size_prefix && (in.rex & 8) == 0 ? 2 : 4;
    }
  }
  in.disp_offset = static_cast<u32>(p);
  p += in.disp_size;
  in.imm_offset = static_cast<u32>(p);
  in.imm_size = imm;
  const u64 length = p + imm + branch - start;
  if (length > kMaxLength || start + length > end) return false;
  in.length = static_cast<u32>(length);
  *out = in;
  return true;
}

bool MemBase(const u8* code, const Insn& insn, i32* base, i32* disp) {
  if (insn.modrm < 0 || insn.rip_relative) return false;
  const int mod = insn.modrm >> 6;
  if (mod == 3) return false;
  int b = insn.modrm & 7;
  if (b == 4) {
    const u8 sib = code[insn.modrm_offset + 1];
    if (((sib >> 3) & 7) != 4 || (insn.rex & 2) != 0) return false;
    b = sib & 7;
    if (b == 5 && mod == 0) return false;
  }
  *base = b + ((insn.rex & 1) != 0 ? 8 : 0);
  const u8* d = code + insn.disp_offset;
  if (insn.disp_size == 1) {
    *disp = static_cast<int8_t>(d[0]);
  } else if (insn.disp_size == 4) {
    *disp = static_cast<i32>(u32{d[0]} | u32{d[1]} << 8 | u32{d[2]} << 16 | u32{d[3]} << 24);
  } else {
    *disp = 0;
  }
  return true;
}

namespace {

constexpr u32 Bit(int r) { return u32{1} << r; }

bool IsNonvolatile(int r) { return (kNonvolatile & Bit(r)) != 0; }

// rax, rcx, rdx and r8 to r11: what a call may change.
constexpr u32 kCallClobbered = 0x0F07;

// The sign-extended immediate operand.
i64 Immediate(const u8* code, const Insn& in) {
  const u8* p = code + in.imm_offset;
  switch (in.imm_size) {
    case 1: return static_cast<int8_t>(p[0]);
    case 2: return static_cast<int16_t>(p[0] | p[1] << 8);
    case 4:
      return static_cast<i32>(u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24);
    default: return 0;
  }
}

// What a group of rules made of an instruction.
enum class Outcome {
  kNext,  // no rule of the group applies: the later rules decide
  kDone,  // taken; the simulation goes on
  kStop,  // the simulation ends here
};

// The fields of one instruction that the rules look at.
struct Fields {
  u8 op = 0;
  bool map0 = false, w = false, r = false, b = false;
  int mod = -1, ext = -1;  // ModRM mod and reg field; -1 without ModRM
  int reg = 0, rm = 0;     // with REX.R and REX.B
  int opreg = 0;           // opcode's low 3 bits with REX.B
  bool mem = false;        // a [base + disp] operand
  i32 base = 0, disp = 0;
};

Fields FieldsOf(const u8* code, const Insn& in) {
  Fields f;
  f.op = in.opcode;
  f.map0 = in.map == 0;
  f.w = (in.rex & 8) != 0;
  f.r = (in.rex & 4) != 0;
  f.b = (in.rex & 1) != 0;
  f.opreg = (in.opcode & 7) + (f.b ? 8 : 0);
  if (in.modrm >= 0) {
    f.mod = in.modrm >> 6;
    f.ext = (in.modrm >> 3) & 7;
    f.reg = f.ext + (f.r ? 8 : 0);
    f.rm = (in.modrm & 7) + (f.b ? 8 : 0);
    f.mem = MemBase(code, in, &f.base, &f.disp);
  }
  return f;
}

// One instruction at a time; the groups of rules are tried in order and the
// first that takes the instruction ends its step.
class Simulator {
 public:
  Simulator(const u8* code, Prologue* out) : code_(code), p_(*out) {}

  // False when the simulation stops at this instruction.
  bool Step(const Insn& in, u32 end);

 private:
  bool Free() const { return !after_ && !barrier_; }
  bool AnyOp() const { return !p_.ops.empty(); }
  void Record(u32 end, OpKind kind, int reg, i64 value) {
    p_.ops.push_back(Op{end, kind, static_cast<u8>(reg), value});
  }
  // A register the instruction changes; rsp ends the simulation.
  Outcome Write(int r) {
    if (r == kRsp) return Outcome::kStop;
    written_ |= Bit(r);
    known_[r] = false;
    return Outcome::kDone;
  }
  Outcome StackUse(const Insn& in, const Fields& f, u32 end);
  Outcome FramePointer(const Fields& f, u32 end);
  Outcome Cookie(const Insn& in, const Fields& f);
  Outcome Stores(const Insn& in, const Fields& f, u32 end);
  Outcome Fill(const Insn& in, const Fields& f, u32 end);
  void Funclet(const Fields& f, u32 end, const Insn& in);
  Outcome ControlFlow(const Insn& in, const Fields& f);
  Outcome RegisterWrites(const Insn& in, const Fields& f);

  const u8* code_;
  Prologue& p_;
  bool after_ = false;    // a return or jump was seen
  bool barrier_ = false;  // a call or conditional branch after the first operation
  bool allocated_ = false;
  bool pending_probe_ = false;  // mov eax, imm32 announced a probed allocation
  u32 probe_size_ = 0;
  u32 written_ = 0, xmm_written_ = 0, saved_ = 0, xmm_saved_ = 0;
  int cookie_ = 0;  // 0 none, 1 loaded, 2 mixed with the stack pointer, 3 stored
  int cookie_reg_ = -1;
  int fill_ = 0;  // rep stos: 0 none, 1 just seen, 2 over
  bool known_[16] = {};  // register r holds a stack address...
  i64 depth_[16] = {};   // ...this far below the stack pointer at entry
};

bool Simulator::Step(const Insn& in, u32 end) {
  const Fields f = FieldsOf(code_, in);
  Outcome o = StackUse(in, f, end);
  if (o == Outcome::kNext) o = FramePointer(f, end);
  if (o == Outcome::kNext) o = Cookie(in, f);
  if (o == Outcome::kNext) o = Stores(in, f, end);
  if (o == Outcome::kNext) o = Fill(in, f, end);
  if (o == Outcome::kNext) {
    Funclet(f, end, in);
    o = ControlFlow(in, f);
  }
  if (o == Outcome::kNext) o = RegisterWrites(in, f);
  return o != Outcome::kStop;
}

// Pushes, stack allocations (immediate, or probed through rax), and the
// call of a probed allocation.
Outcome Simulator::StackUse(const Insn& in, const Fields& f, u32 end) {
  if (!f.map0) return Outcome::kNext;
  const u8 op = f.op;
  if (op >= 0x50 && op <= 0x57 && !in.legacy_prefix && Free()) {
    p_.alloc += 8;
    if (IsNonvolatile(f.opreg) && ((saved_ | written_) & Bit(f.opreg)) == 0) {
      saved_ |= Bit(f.opreg);
    }
    Record(end, kOpPush, f.opreg, 0);
    return Outcome::kDone;
  }
  if ((op == 0x83 || op == 0x81) && f.w && !f.b && (in.modrm == 0xEC || in.modrm == 0xC4)) {
    const i64 imm = Immediate(code_, in);
    const i64 size = in.modrm == 0xC4 ? -imm : imm;  // add rsp, -n allocates too
    if (size < 1 || !Free()) return Outcome::kDone;
    Record(end, kOpAlloc, 0, size);
    p_.alloc += size;
    allocated_ = true;
    return Outcome::kDone;
  }
  if (op == 0xB8 && in.rex == 0 && !allocated_) {
    pending_probe_ = true;
    probe_size_ = static_cast<u32>(Immediate(code_, in));
    written_ |= Bit(0);
    known_[0] = false;
    return Outcome::kDone;
  }
  if (op == 0xE8 && pending_probe_) return Outcome::kDone;  // the stack probe itself
  const bool sub_rsp_rax = (op == 0x2B && in.modrm == 0xE0) || (op == 0x29 && in.modrm == 0xC4);
  if (f.w && !f.r && !f.b && sub_rsp_rax && pending_probe_ && !after_) {
    p_.alloc += probe_size_;
    Record(end, kOpAlloc, 0, probe_size_);
    pending_probe_ = false;
    allocated_ = true;
    return Outcome::kDone;
  }
  return Outcome::kNext;
}

// mov r, rsp and lea r, [rsp + d] set the frame pointer when r is a saved
// nonvolatile register not changed since and d a multiple of 16 up to 240;
// in every case r then holds a known stack address, and so does the target
// of lea r, [b + d] with a known b.
Outcome Simulator::FramePointer(const Fields& f, u32 end) {
  if (!f.map0 || !f.w) return Outcome::kNext;
  int r = -1;
  i64 d = 0;
  if (f.op == 0x8B && f.mod == 3 && (f.rm & 7) == kRsp && !f.b) {
    r = f.reg;
  } else if (f.op == 0x89 && f.mod == 3 && f.ext == kRsp && !f.r) {
    r = f.rm;
  } else if (f.op == 0x8D && f.mem && f.base == kRsp) {
    r = f.reg;
    d = f.disp;
  }
  if (r >= 0) {
    if (IsNonvolatile(r) && !p_.fp_set && (saved_ & Bit(r)) != 0 && (written_ & Bit(r)) == 0 &&
        d % 16 == 0 && d >= 0 && d <= 240) {
      Record(end, kOpFramePointer, r, d);
      p_.fp_set = true;
      p_.fp_reg = static_cast<u32>(r);
      p_.fp_offset = static_cast<i32>(d);
      p_.fp_alloc = p_.alloc;
    }
    known_[r] = true;
    depth_[r] = p_.alloc - d;
    written_ |= Bit(r);
    return Outcome::kDone;
  }
  if (f.op == 0x8D && f.mem && known_[f.base] && !after_) {
    depth_[f.reg] = depth_[f.base] - f.disp;
    known_[f.reg] = true;
    written_ |= Bit(f.reg);
    return Outcome::kDone;
  }
  return Outcome::kNext;
}

// The stack cookie: loaded from a RIP-relative slot (which still counts as a
// write of its register), then mixed with a stack address.
Outcome Simulator::Cookie(const Insn& in, const Fields& f) {
  if (!f.map0 || !f.w || !Free()) return Outcome::kNext;
  if (f.op == 0x8B && in.rip_relative && cookie_ == 0) {
    cookie_ = 1;
    cookie_reg_ = f.reg;
    return Outcome::kNext;
  }
  if (f.op == 0x33 && f.mod == 3 && cookie_ == 1 && f.reg == cookie_reg_ &&
      (f.rm == kRsp || known_[f.rm])) {
    cookie_ = 2;
    return Outcome::kDone;
  }
  return Outcome::kNext;
}

// Stores into stack slots: the EH state -2, the cookie, and saves of
// nonvolatile general and XMM registers.
Outcome Simulator::Stores(const Insn& in, const Fields& f, u32 end) {
  if (!f.mem || (f.base != kRsp && !known_[f.base])) return Outcome::kNext;
  const i64 slot = f.disp - (f.base == kRsp ? p_.alloc : depth_[f.base]);
  if (f.map0 && f.op == 0xC7) {
    if (f.w && f.ext == 0 && Immediate(code_, in) == -2 && Free()) {
      p_.ehstate_end = std::max(p_.ehstate_end, end);
    } else if (fill_ == 1) {
      fill_ = 2;
    }
    return Outcome::kDone;
  }
  if (f.map0 && f.op == 0x89 && f.w) {
    if (cookie_ == 2 && f.reg == cookie_reg_ && Free()) {
      cookie_ = 3;
      p_.cookie_end = end;
    } else if (IsNonvolatile(f.reg) && ((saved_ | written_) & Bit(f.reg)) == 0) {
      Record(end, kOpSave, f.reg, slot);
      saved_ |= Bit(f.reg);
    }
    return Outcome::kDone;
  }
  // movaps (also VEX) and movdqa (66 or VEX) into the slot.
  const bool xmm_store =
      in.map == 1 && (f.op == 0x29 || (f.op == 0x7F && (in.operand_size_prefix || in.vex)));
  if (xmm_store) {
    if (f.reg > 5 && ((xmm_saved_ | xmm_written_) & Bit(f.reg)) == 0) {
      Record(end, kOpSaveXmm, f.reg, slot);
      xmm_saved_ |= Bit(f.reg);
    }
    return Outcome::kDone;
  }
  return Outcome::kNext;
}

// rep stos fills the stack; the fill ends at the first instruction that no
// earlier rule took, and a reload of rcx from the stack there still
// belongs to it.
Outcome Simulator::Fill(const Insn& in, const Fields& f, u32 end) {
  if (f.map0 && f.op == 0xAB && in.rep_prefix && AnyOp() && Free()) {
    fill_ = 1;
    p_.stos_end = end;
    return Outcome::kDone;
  }
  if (fill_ != 1) return Outcome::kNext;
  fill_ = 2;
  if (f.map0 && f.w && f.op == 0x8B && f.reg == 1 && f.mem && f.base == kRsp) {
    p_.stos_end = end;
    return Outcome::kDone;
  }
  return Outcome::kNext;
}

// A funclet sets rbp from rdx (the parent's frame); the instruction still
// counts as a write of its register.
void Simulator::Funclet(const Fields& f, u32 end, const Insn& in) {
  if (!AnyOp() || !Free() || p_.funclet_end != 0 || !f.map0 || !f.w) return;
  if ((f.op == 0x8B && in.modrm == 0xEA && !f.b) ||
      (f.op == 0x8D && f.reg == kRbp && f.mem && f.base == 2)) {
    p_.funclet_end = end;
  }
}

// Returns and jumps end the prologue (or the simulation before any
// operation); calls and conditional branches fence off later operations.
Outcome Simulator::ControlFlow(const Insn& in, const Fields& f) {
  const u8 op = f.op;
  if (in.map == 1 && !in.vex && op >= 0x80 && op <= 0x8F) {
    if (AnyOp()) barrier_ = true;
    return Outcome::kDone;
  }
  if (!f.map0) return Outcome::kNext;
  const bool indirect = op == 0xFF && f.ext >= 2 && f.ext <= 5;
  if (op == 0xC2 || op == 0xC3 || op == 0xCC || op == 0xE9 || op == 0xEB ||
      (indirect && f.ext >= 4)) {
    if (!AnyOp()) return Outcome::kStop;
    after_ = true;
    return Outcome::kDone;
  }
  if (op == 0xE8 || indirect) {
    written_ |= kCallClobbered;
    for (int r = 0; r < 16; ++r) {
      if ((kCallClobbered & Bit(r)) != 0) known_[r] = false;
    }
    if (AnyOp()) barrier_ = true;
    return Outcome::kDone;
  }
  if (op >= 0x70 && op <= 0x7F) {
    if (AnyOp()) barrier_ = true;
    return Outcome::kDone;
  }
  return Outcome::kNext;
}

bool WritesXmmRm(u8 op) {
  switch (op) {
    case 0x11: case 0x13: case 0x17: case 0x29: case 0x2B:
    case 0x7E: case 0x7F: case 0xD6: case 0xE7:
      return true;
    default:
      return false;
  }
}

bool WritesGeneralReg(u8 op) {
  return (op >= 0x40 && op <= 0x4F) || op == 0xAF || op == 0xB6 || op == 0xB7 || op == 0xBE ||
         op == 0xBF;
}

// What other instructions change: general registers in the one-byte map,
// XMM registers (and a few general ones) in the others.
Outcome Simulator::RegisterWrites(const Insn& in, const Fields& f) {
  const u8 op = f.op;
  if (f.map0) {
    if (in.modrm < 0) {
      if ((op >= 0x58 && op <= 0x5F) || (op >= 0xB0 && op <= 0xBF)) return Write(f.opreg);
      return Outcome::kDone;
    }
    const bool to_register = f.mod == 3;
    if (op <= 0x3F) {
      if ((op & 6) == 2 && op != 0x3A && op != 0x3B) return Write(f.reg);
      if ((op & 7) <= 1 && op != 0x38 && op != 0x39 && to_register) return Write(f.rm);
      return Outcome::kDone;
    }
    switch (op) {
      case 0x63: case 0x69: case 0x6B: case 0x8B: case 0x8D:
        return Write(f.reg);
      case 0x80: case 0x81: case 0x83: case 0x87: case 0x88: case 0x89:
      case 0xC1: case 0xC6: case 0xC7: case 0xD1: case 0xD3: case 0xF7: case 0xFF:
        return to_register ? Write(f.rm) : Outcome::kDone;
      default:
        return Outcome::kDone;
    }
  }
  if (in.modrm < 0) return Outcome::kDone;
  if (in.map == 1) {
    if (!WritesXmmRm(op)) {
      xmm_written_ |= Bit(f.reg);
    } else if (f.mod == 3) {
      xmm_written_ |= Bit(f.rm);
    }
    return WritesGeneralReg(op) ? Write(f.reg) : Outcome::kDone;
  }
  if (in.map == 2 || in.map == 3) xmm_written_ |= Bit(f.reg);
  return Outcome::kDone;
}

}  // namespace

void Simulate(const u8* code, u32 len, Prologue* out) {
  out->ops.clear();
  std::vector<Op> ops = std::move(out->ops);
  *out = Prologue{};
  out->ops = std::move(ops);  // keeps its capacity from call to call
  Simulator sim(code, out);
  u64 pos = 0;
  for (int count = 0; count < kMaxInstructions; ++count) {
    Insn in;
    if (!Decode(code, pos, len, &in)) return;
    const u64 end = pos + in.length;
    if (!sim.Step(in, static_cast<u32>(end))) return;
    pos = end;
    if (pos >= len || pos >= kMaxPrologueEnd) return;
  }
}

}  // namespace mkav::x64
