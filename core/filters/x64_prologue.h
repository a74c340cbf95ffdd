// The first instructions of an x86-64 function, read the way the unwind
// filter needs them: a table-driven instruction length decoder, and a
// simulator that turns a function's prologue into the stack operations a
// Windows x64 unwind description records. Encoder and decoder of the unwind
// filter run the same simulation over the same bytes, and a description is
// left out of an archive only when the simulation regenerates it exactly, so
// every rule here is part of the stored format: a different simulation could
// not extract the archives this one made.
#pragma once

#include <array>
#include <vector>

#include "core/common/types.h"

namespace mkav::x64 {

// Registers in encoding order: rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi,
// r8 to r15; XMM registers likewise 0 to 15.
constexpr int kRsp = 4;
constexpr int kRbp = 5;
// rbx, rbp, rsi, rdi and r12 to r15: the registers a function must restore.
constexpr u32 kNonvolatile = 0xF0E8;

// One decoded instruction; offsets are positions in the code buffer.
struct Insn {
  u32 length = 0;       // prefixes included
  u8 map = 0;           // 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A (VEX/EVEX: their map)
  u8 opcode = 0;
  u8 rex = 0;           // 0x40 | W8 R4 X2 B1 from REX, VEX or EVEX; 0 without
  bool legacy_prefix = false;
  bool operand_size_prefix = false;  // 66
  bool rep_prefix = false;           // F3
  bool vex = false;                  // VEX or EVEX
  i32 modrm = -1;                    // -1 without ModRM
  u32 modrm_offset = 0;
  u32 disp_offset = 0;
  u32 imm_offset = 0;  // without ModRM: just after the opcode
  u8 disp_size = 0;    // 0, 1 or 4
  u8 imm_size = 0;     // a branch displacement counts in `length` only
  bool rip_relative = false;
};

// The opcode property tables of the decoder.
struct OpcodeTables {
  std::array<u8, 256> modrm{};          // one-byte opcodes with a ModRM byte
  std::array<u8, 256> immediate{};      // one-byte opcodes: immediate kind, below
  std::array<u8, 256> map1_no_modrm{};  // 0F opcodes without ModRM
  std::array<u8, 256> map1_imm8{};      // 0F opcodes with an imm8
};

// Immediate kinds of one-byte opcodes.
enum ImmediateKind : u8 {
  kImmNone = 0,
  kImm8 = 1,
  kImm16 = 2,
  kImm16Imm8 = 3,   // ENTER
  kImm32 = 4,       // imm16 with 66 and no REX.W
  kImmAddress = 5,  // 8 bytes, 4 with 67
  kImmMov = 6,      // 8 with REX.W, else 2 with 66, else 4
  kRel8 = 7,
  kRel32 = 8,
  kInvalid = 9,     // not an instruction in 64-bit mode
  kImmGroupF6 = 10,  // imm8 only for ModRM reg 0 and 1
  kImmGroupF7 = 11,  // imm32 (imm16 as kImm32) only for ModRM reg 0 and 1
};

extern const OpcodeTables kTables;

// Decodes the instruction at code[start], never reading at or beyond
// code[end]. False for no byte, an opcode invalid in 64-bit mode, an
// instruction running past `end` or longer than 15 bytes.
bool Decode(const u8* code, u64 start, u64 end, Insn* out);

// True when the memory operand is [base register + displacement], without
// index and without RIP; gives the base (REX.B applied) and the
// sign-extended displacement.
bool MemBase(const u8* code, const Insn& insn, i32* base, i32* disp);

// One recognised prologue operation.
enum OpKind : u8 { kOpPush = 0, kOpAlloc = 1, kOpFramePointer = 2, kOpSave = 3, kOpSaveXmm = 4 };

struct Op {
  u32 offset = 0;  // just after the instruction
  u8 kind = kOpPush;
  u8 reg = 0;
  // Allocation size, frame offset, or a save's slot measured from the stack
  // pointer at function entry.
  i64 value = 0;
};

struct Prologue {
  std::vector<Op> ops;
  bool fp_set = false;
  u32 fp_reg = 0;
  i32 fp_offset = 0;  // frame register = stack pointer + fp_offset
  i64 fp_alloc = 0;   // the allocation in force when it was set
  i64 alloc = 0;      // bytes pushed and allocated
  // Ends of instructions that a compiler counts into the prologue (0: none).
  u32 cookie_end = 0;   // the stack-cookie store
  u32 ehstate_end = 0;  // the last store of -2 into a stack slot
  u32 stos_end = 0;     // a rep stos stack fill, or the reload of rcx after it
  u32 funclet_end = 0;  // rbp set from rdx
};

// Simulates at most 32 instructions from code[0] (len at most 270 bytes) and
// fills *out (cleared first).
void Simulate(const u8* code, u32 len, Prologue* out);

}  // namespace mkav::x64
