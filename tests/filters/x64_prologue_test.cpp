// The x86-64 length decoder (lengths and fields of representative
// instructions, its opcode tables, the prefix limit) and the prologue
// simulator (the operations it finds and the ends it records).
#include "core/filters/x64_prologue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mkav::x64 {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using Bytes = std::vector<u8>;

// Joins the byte lists in order, so a case can append shared operand bytes to its opcode: {0x48,
// 0x81, 0xEC} with four more bytes gives the 7 bytes of sub rsp, imm32.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One instruction and what Decode must report for it. The cases fill it by position, so the order
// of the fields matters; the defaults describe an instruction without ModRM, displacement or
// immediate.
struct Decoded {
  const char* what;
  Bytes code;
  u32 length;  // 0: decoding fails
  // Opcode map: 0 for one-byte opcodes, 1 for 0F, 2 for 0F 38, 3 for 0F 3A. VEX and EVEX encodings
  // report the same numbers without those escape bytes.
  u8 map = 0;
  u8 opcode = 0;
  // -1 stands for no ModRM byte, since 0x00 is itself a valid ModRM value.
  i32 modrm = -1;
  u8 disp_size = 0;
  u8 imm_size = 0;
  // True for ModRM mod 0, rm 5. The absolute form through a SIB byte (8B 04 25) also has four
  // displacement bytes, but is not RIP-relative.
  bool rip = false;
};

TEST(X64Decode, LengthsAndFields) {
  // Filler for a four-byte displacement or immediate. Its value is not compared, just the sizes
  // and the length.
  const Bytes d4 = {1, 2, 3, 4};
  // Branch targets count in the length but in neither size field: call rel32 is 5 bytes long with
  // disp_size and imm_size 0. The two cases of repeated 66 bytes sit on either side of the 15-byte
  // limit on an x86 instruction.
  const std::vector<Decoded> cases = {
      {"vmovaps [rsp+0x20], xmm6 (VEX2)", {0xC5, 0xF8, 0x29, 0x74, 0x24, 0x20}, 6, 1, 0x29, 0x74,
       1},
      {"push rbp", {0x55}, 1, 0, 0x55},
      {"mov rbp, rsp", {0x48, 0x89, 0xE5}, 3, 0, 0x89, 0xE5},
      {"sub rsp, imm8", {0x48, 0x83, 0xEC, 0x20}, 4, 0, 0x83, 0xEC, 0, 1},
      {"sub rsp, imm32", Cat({{0x48, 0x81, 0xEC}, d4}), 7, 0, 0x81, 0xEC, 0, 4},
      {"add cx, imm16", {0x66, 0x81, 0xC1, 0x34, 0x12}, 5, 0, 0x81, 0xC1, 0, 2},
      {"mov rax, [rip+x]", Cat({{0x48, 0x8B, 0x05}, d4}), 7, 0, 0x8B, 0x05, 4, 0, true},
      {"mov eax, [disp32] through SIB", Cat({{0x8B, 0x04, 0x25}, d4}), 7, 0, 0x8B, 0x04, 4},
      {"mov [rsp+8], rbx", {0x48, 0x89, 0x5C, 0x24, 0x08}, 5, 0, 0x89, 0x5C, 1},
      {"mov [rbp+disp32], rax", Cat({{0x48, 0x89, 0x85}, d4}), 7, 0, 0x89, 0x85, 4},
      {"mov rax, imm64", Cat({{0x48, 0xB8}, d4, d4}), 10, 0, 0xB8, -1, 0, 8},
      {"mov eax, imm32", Cat({{0xB8}, d4}), 5, 0, 0xB8, -1, 0, 4},
      {"mov ax, imm16", {0x66, 0xB8, 1, 2}, 4, 0, 0xB8, -1, 0, 2},
      {"mov eax, moffs64", Cat({{0xA1}, d4, d4}), 9, 0, 0xA1, -1, 0, 8},
      {"mov eax, moffs32", Cat({{0x67, 0xA1}, d4}), 6, 0, 0xA1, -1, 0, 4},
      {"test cl, imm8", {0xF6, 0xC1, 0x05}, 3, 0, 0xF6, 0xC1, 0, 1},
      {"not cl", {0xF6, 0xD1}, 2, 0, 0xF6, 0xD1},
      {"test ecx, imm32", Cat({{0xF7, 0xC1}, d4}), 6, 0, 0xF7, 0xC1, 0, 4},
      {"test cx, imm16", {0x66, 0xF7, 0xC1, 1, 2}, 5, 0, 0xF7, 0xC1, 0, 2},
      {"neg ecx", {0xF7, 0xD9}, 2, 0, 0xF7, 0xD9},
      {"enter", {0xC8, 0x10, 0x00, 0x01}, 4, 0, 0xC8, -1, 0, 3},
      {"call rel32", Cat({{0xE8}, d4}), 5, 0, 0xE8},
      {"je rel8", {0x74, 0x05}, 2, 0, 0x74},
      {"je rel32", Cat({{0x0F, 0x84}, d4}), 6, 1, 0x84},
      {"nop dword [rax+rax]", {0x0F, 0x1F, 0x44, 0x00, 0x00}, 5, 1, 0x1F, 0x44, 1},
      {"palignr", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6, 3, 0x0F, 0xC1, 0, 1},
      {"pshufb", {0x0F, 0x38, 0x00, 0xC1}, 4, 2, 0x00, 0xC1},
      {"syscall", {0x0F, 0x05}, 2, 1, 0x05},
      {"bt eax, 3", {0x0F, 0xBA, 0xE0, 0x03}, 4, 1, 0xBA, 0xE0, 0, 1},
      {"vbroadcastss (VEX3)", {0xC4, 0xE2, 0x79, 0x18, 0xC0}, 5, 2, 0x18, 0xC0},
      {"vzeroupper", {0xC5, 0xF8, 0x77}, 3, 1, 0x77},
      {"vpshufd (VEX, imm8)", {0xC5, 0xF9, 0x70, 0xC1, 0x1B}, 5, 1, 0x70, 0xC1, 0, 1},
      {"vmovaps zmm0, zmm1 (EVEX)", {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1}, 6, 1, 0x28, 0xC1},
      {"push es: invalid in 64-bit mode", {0x06}, 0},
      {"C5 after REX is a plain (invalid) opcode", {0x48, 0xC5, 0xF8}, 0},
      {"62 after REX is a plain opcode", {0x48, 0x62}, 2, 0, 0x62},
      {"14 prefixes, then 66 as the opcode", Bytes(15, 0x66), 15, 0, 0x66},
      {"14 prefixes and a 3-byte instruction: 17 bytes", Cat({Bytes(14, 0x66), {0x48, 0x8B, 0xC0}}),
       0},
      {"cut after REX", {0x48}, 0},
      {"cut inside the displacement", {0xE8, 0, 0}, 0},
      {"cut before the SIB byte", {0x48, 0x89, 0x5C}, 0},
  };
  for (const Decoded& c : cases) {
    SCOPED_TRACE(c.what);
    Insn in;
    // The size of the code is also its end, so the cut cases fail for want of bytes. A wrong
    // result leaves this test at once, because the fields below mean something just after a
    // successful decode.
    ASSERT_EQ(Decode(c.code.data(), 0, c.code.size(), &in), c.length != 0);
    if (c.length == 0) continue;
    EXPECT_EQ(in.length, c.length);
    EXPECT_EQ(in.map, c.map);
    EXPECT_EQ(in.opcode, c.opcode);
    EXPECT_EQ(in.modrm, c.modrm);
    EXPECT_EQ(in.disp_size, c.disp_size);
    EXPECT_EQ(in.imm_size, c.imm_size);
    EXPECT_EQ(in.rip_relative, c.rip);
  }
}

// Decoding starts at 1, behind a one-byte nop, to tell offsets counted from the start of the
// buffer from offsets counted from the start of the instruction.
TEST(X64Decode, VexFieldsAndOffsets) {
  const Bytes code = {0x90, 0xC5, 0xF8, 0x29, 0x74, 0x24, 0x20};
  Insn in;
  ASSERT_TRUE(Decode(code.data(), 1, code.size(), &in));
  EXPECT_TRUE(in.vex);
  EXPECT_EQ(in.rex, 0x40);  // F8: the inverted R bit is set, so no R
  // C5 is at 1, its payload at 2 and the opcode at 3, so ModRM is at 4 in the buffer; counted from
  // the instruction it would be 3.
  EXPECT_EQ(in.modrm_offset, 4u);
  EXPECT_EQ(in.disp_offset, 6u);  // after ModRM and SIB
  // There is no immediate here, yet the offset is set: it is the position just after the one
  // displacement byte, 6 + 1, which is the end of the instruction.
  EXPECT_EQ(in.imm_offset, 7u);
  // VEX3 with the inverted R, X and B all set (none of them) and W.
  const Bytes vex3 = {0xC4, 0xE1, 0xF9, 0x7E, 0xC0};  // vmovq rax, xmm0
  ASSERT_TRUE(Decode(vex3.data(), 0, vex3.size(), &in));
  // The VEX bits are reported as a REX byte: 0x40 as the base, plus 8 for W. In the same Insn the
  // earlier 0x40 must be replaced, not added to.
  EXPECT_EQ(in.rex, 0x48);
  EXPECT_EQ(in.map, 1);
  // C5 78: R; C4 02 79: R, X and B.
  const Bytes r_set = {0xC5, 0x78, 0x29, 0xC0};
  ASSERT_TRUE(Decode(r_set.data(), 0, r_set.size(), &in));
  // The top bit of 78 is clear, and VEX stores R inverted, so R (4) is added to 0x40.
  EXPECT_EQ(in.rex, 0x44);
  const Bytes rxb = {0xC4, 0x02, 0x79, 0x18, 0xC0};
  ASSERT_TRUE(Decode(rxb.data(), 0, rxb.size(), &in));
  // 02 has its top three bits clear, which gives R, X and B (4 + 2 + 1); W in 79 is clear, so 8 is
  // not added. The low five bits of 02 select map 2.
  EXPECT_EQ(in.rex, 0x47);
  EXPECT_EQ(in.map, 2);
  // The decoder never reads at or beyond `end`.
  ASSERT_FALSE(Decode(code.data(), 1, 6, &in));
  // An empty range, position equal to end, is a failure too.
  ASSERT_FALSE(Decode(code.data(), 7, 7, &in));
}

// MemBase accepts an operand made of one base register and a displacement. Each case decodes; the
// refused ones have an index, no base register or no memory operand.
TEST(X64Decode, MemBase) {
  struct Case {
    Bytes code;
    bool ok;
    // The base is a full register number: in 49 89 44 24 10 the SIB base 4 plus REX.B gives 12.
    // The displacement is sign-extended, so F8 is -8.
    i32 base, disp;
  };
  const Case cases[] = {
      {{0x48, 0x89, 0x5C, 0x24, 0x08}, true, 4, 8},       // [rsp+8]
      {{0x48, 0x89, 0x45, 0xF8}, true, 5, -8},            // [rbp-8]
      {{0x49, 0x89, 0x44, 0x24, 0x10}, true, 12, 16},     // [r12+16]
      {{0x48, 0x89, 0x85, 0, 1, 0, 0}, true, 5, 256},     // [rbp+disp32]
      {{0x48, 0x89, 0x18}, true, 0, 0},                   // [rax]
      {{0x48, 0x89, 0x04, 0x08}, false, 0, 0},            // [rax+rcx]: an index
      {{0x4A, 0x89, 0x04, 0x24}, false, 0, 0},            // REX.X: index r12
      {{0x8B, 0x04, 0x25, 0, 0, 0, 0}, false, 0, 0},      // SIB base 5, mod 0
      {{0x48, 0x8B, 0x05, 0, 0, 0, 0}, false, 0, 0},      // RIP-relative
      {{0x48, 0x89, 0xE5}, false, 0, 0},                  // registers only
      {{0x55}, false, 0, 0},                              // no ModRM
  };
  for (const Case& c : cases) {
    Insn in;
    ASSERT_TRUE(Decode(c.code.data(), 0, c.code.size(), &in));
    // -1 is no expected base or displacement, so an output left unwritten cannot pass for the 0
    // and 0 of [rax].
    i32 base = -1, disp = -1;
    ASSERT_EQ(MemBase(c.code.data(), in, &base, &disp), c.ok) << int(c.code[1]);
    if (!c.ok) continue;
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(disp, c.disp);
  }
}

// The opcode tables decide which descriptions an archive may leave out:
// each is compared with its list, written out again here.
TEST(X64Decode, OpcodeTables) {
  // A range of opcodes, both ends included. With int, the loops over it can pass 0xFF and end; a
  // u8 counter would wrap to 0 and run forever.
  struct R {
    int first, last;
  };
  // Entries outside the ranges stay 0, and whole arrays are compared, so an opcode too many in a
  // table fails as surely as one missing.
  const auto table = [](std::initializer_list<R> ranges, u8 value) {
    std::array<u8, 256> t{};
    for (const R& r : ranges) {
      for (int op = r.first; op <= r.last; ++op) t[op] = value;
    }
    return t;
  };
  // One-byte opcodes followed by a ModRM byte. 0x62 is absent here and from the invalid kind 9
  // below, which agrees with 48 62 decoding as two bytes.
  EXPECT_EQ(kTables.modrm,
            table({{0x00, 0x03}, {0x08, 0x0B}, {0x10, 0x13}, {0x18, 0x1B}, {0x20, 0x23},
                   {0x28, 0x2B}, {0x30, 0x33}, {0x38, 0x3B}, {0x63, 0x63}, {0x69, 0x69},
                   {0x6B, 0x6B}, {0x80, 0x80}, {0x81, 0x81}, {0x83, 0x8F}, {0xC0, 0xC1},
                   {0xC6, 0xC7}, {0xD0, 0xD3}, {0xD8, 0xDF}, {0xF6, 0xF7}, {0xFE, 0xFF}},
                  1));
  std::array<u8, 256> imm{};
  // Each kind is a rule for the bytes after the opcode. 1 to 3 are fixed sizes; 4 is four bytes,
  // or two after 66; 5 is an address of eight, or four after 67; 6 is four, two after 66 or eight
  // with REX.W; 7 and 8 are branch distances of one and four; 9 is invalid; 10 and 11 depend on
  // the ModRM reg field, as F6 C1 (test) has an immediate and F6 D1 (not) has none.
  const std::vector<std::pair<u8, std::vector<R>>> kinds = {
      {1, {{0x04, 0x04}, {0x0C, 0x0C}, {0x14, 0x14}, {0x1C, 0x1C}, {0x24, 0x24}, {0x2C, 0x2C},
           {0x34, 0x34}, {0x3C, 0x3C}, {0x6A, 0x6A}, {0x6B, 0x6B}, {0x80, 0x80}, {0x83, 0x83},
           {0xA8, 0xA8}, {0xB0, 0xB7}, {0xC0, 0xC0}, {0xC1, 0xC1}, {0xC6, 0xC6}, {0xCD, 0xCD},
           {0xE4, 0xE7}}},
      {2, {{0xC2, 0xC2}, {0xCA, 0xCA}}},
      {3, {{0xC8, 0xC8}}},
      {4, {{0x05, 0x05}, {0x0D, 0x0D}, {0x15, 0x15}, {0x1D, 0x1D}, {0x25, 0x25}, {0x2D, 0x2D},
           {0x35, 0x35}, {0x3D, 0x3D}, {0x68, 0x68}, {0x69, 0x69}, {0x81, 0x81}, {0xA9, 0xA9},
           {0xC7, 0xC7}}},
      {5, {{0xA0, 0xA3}}},
      {6, {{0xB8, 0xBF}}},
      {7, {{0x70, 0x7F}, {0xE0, 0xE3}, {0xEB, 0xEB}}},
      {8, {{0xE8, 0xE9}}},
      {9, {{0x06, 0x07}, {0x0E, 0x0E}, {0x16, 0x17}, {0x1E, 0x1F}, {0x27, 0x27}, {0x2F, 0x2F},
           {0x37, 0x37}, {0x3F, 0x3F}, {0x60, 0x61}, {0x82, 0x82}, {0x9A, 0x9A}, {0xC4, 0xC5},
           {0xCE, 0xCE}, {0xD4, 0xD6}, {0xEA, 0xEA}}},
      {10, {{0xF6, 0xF6}}},
      {11, {{0xF7, 0xF7}}},
  };
  for (const auto& [kind, ranges] : kinds) {
    for (const R& r : ranges) {
      // No opcode is in two lists, so the order of the kinds does not matter. Those in none keep
      // 0, no immediate.
      for (int op = r.first; op <= r.last; ++op) imm[op] = kind;
    }
  }
  EXPECT_EQ(kTables.immediate, imm);
  // The sense is reversed for the 0F map: this table lists the opcodes without ModRM. So 0F 05
  // ends after its opcode, at length 2.
  EXPECT_EQ(kTables.map1_no_modrm,
            table({{0x05, 0x09}, {0x0B, 0x0B}, {0x0E, 0x0E}, {0x30, 0x35}, {0x37, 0x37},
                   {0x77, 0x77}, {0x80, 0x8F}, {0xA0, 0xA2}, {0xA8, 0xAA}, {0xC8, 0xCF}},
                  1));
  // The 0F opcodes with a one-byte immediate, VEX forms included: C5 F9 70 C1 1B reports imm_size
  // 1. The four-byte distance of 0F 80 to 8F is not listed here.
  EXPECT_EQ(kTables.map1_imm8, table({{0x0F, 0x0F}, {0x70, 0x73}, {0xA4, 0xA4}, {0xAC, 0xAC},
                                      {0xBA, 0xBA}, {0xC2, 0xC2}, {0xC4, 0xC6}},
                                     1));
}

// Writes the operations as one string, so a single comparison checks their number, order and
// fields, and a failure prints the whole sequence.
std::string Ops(const Prologue& p) {
  std::string s;
  // Indexed by op.kind, so the names must stay in the order of its values.
  const char* kinds[] = {"push", "alloc", "fp", "save", "xmm"};
  for (const Op& op : p.ops) {
    // The offset is where the instruction ends: sub rsp at 4 to 7 prints @8. The value of a save
    // is relative to rsp at entry: [rsp+0x20] after allocating 56 is 32 - 56 = -24.
    s += std::string(kinds[op.kind]) + " " + std::to_string(op.reg) + " " +
         std::to_string(op.value) + " @" + std::to_string(op.offset) + "; ";
  }
  return s;
}

// Code for the simulator and what it must find. The one struct serves both tables below; the first
// leaves the ends unset and does not compare them.
struct Simulated {
  const char* what;
  Bytes code;
  std::string ops;
  // All stack taken, pushes included: push rbp and sub rsp, 0x20 make 8 + 32 = 40.
  i64 alloc = 0;
  // Offsets just after the instruction or sequence in question; 0 means none was found.
  u32 cookie_end = 0, ehstate_end = 0, stos_end = 0, funclet_end = 0;
};

TEST(X64Simulate, PrologueOperations) {
  const Bytes frame = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20};
  // A call stands for a stack probe between mov eax and sub rsp, rax: the known value of eax must
  // survive it. Once an operation has been found, a call also bars later pushes.
  const Bytes call = {0xE8, 0, 0, 0, 0};
  // The two lea cases differ in the offset: 16 makes a frame pointer and 24 does not, as Windows
  // unwind data stores that offset in units of 16. With 24, rbp is still tracked: it is entry +
  // 16, so the store to [rbp+8] is a save at 24.
  const std::vector<Simulated> cases = {
      {"push rbp; mov rbp, rsp; sub rsp, 0x20", frame,
       "push 5 0 @1; fp 5 0 @4; alloc 0 32 @8; ", 40},
      {"mov eax, 0x2000; call; sub rsp, rax",
       Cat({{0xB8, 0, 0x20, 0, 0}, call, {0x48, 0x29, 0xC4}}), "alloc 0 8192 @13; ", 8192},
      {"the same through sub rsp, rax in its 2B form",
       Cat({{0xB8, 0, 0x20, 0, 0}, call, {0x48, 0x2B, 0xE0}}), "alloc 0 8192 @13; ", 8192},
      {"a push after a branch after an operation", {0x55, 0x74, 0x02, 0x53}, "push 5 0 @1; ", 8},
      {"a branch before the first operation changes nothing", {0x74, 0x02, 0x55},
       "push 5 0 @3; ", 8},
      {"a push after a call is fenced off too", Cat({{0x55}, call, {0x53}}), "push 5 0 @1; ", 8},
      {"lea rbp, [rsp+0x18]: no frame pointer, but a known address",
       {0x55, 0x48, 0x8D, 0x6C, 0x24, 0x18, 0x48, 0x89, 0x5D, 0x08},
       "push 5 0 @1; save 3 24 @10; ", 8},
      {"lea rbp, [rsp+0x10] after push rbp: a frame pointer",
       {0x55, 0x48, 0x8D, 0x6C, 0x24, 0x10}, "push 5 0 @1; fp 5 16 @6; ", 8},
      {"a store before any push is a save, a second one not",
       {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x5C, 0x24, 0x10, 0x57},
       "save 3 8 @5; push 7 0 @11; ", 8},
      {"a store of a register already written is no save",
       {0x48, 0x89, 0xCB, 0x48, 0x89, 0x5C, 0x24, 0x08, 0x55}, "push 5 0 @9; ", 8},
      {"mov rsp, rbp ends the simulation", {0x55, 0x48, 0x89, 0xEC, 0x53}, "push 5 0 @1; ", 8},
      {"pop rsp ends it too", {0x55, 0x5C, 0x53}, "push 5 0 @1; ", 8},
      {"a return before any operation ends it", {0xC3, 0x55}, "", 0},
      {"movaps [rsp+0x20], xmm6",
       {0x48, 0x83, 0xEC, 0x38, 0x0F, 0x29, 0x74, 0x24, 0x20}, "alloc 0 56 @4; xmm 6 -24 @9; ",
       56},
      {"vmovaps [rsp+0x20], xmm6", {0x48, 0x83, 0xEC, 0x38, 0xC5, 0xF8, 0x29, 0x74, 0x24, 0x20},
       "alloc 0 56 @4; xmm 6 -24 @10; ", 56},
      {"movdqa needs its 66 prefix", {0x48, 0x83, 0xEC, 0x38, 0x0F, 0x7F, 0x74, 0x24, 0x20},
       "alloc 0 56 @4; ", 56},
      {"xmm5 is volatile", {0x48, 0x83, 0xEC, 0x38, 0x0F, 0x29, 0x6C, 0x24, 0x20},
       "alloc 0 56 @4; ", 56},
      {"add rsp, -0x30 allocates", {0x48, 0x83, 0xC4, 0xD0}, "alloc 0 48 @4; ", 48},
      {"sub rsp, 0 allocates nothing", {0x48, 0x83, 0xEC, 0x00, 0x55}, "push 5 0 @5; ", 8},
      {"push r12 (REX.B)", {0x41, 0x54}, "push 12 0 @2; ", 8},
  };
  for (const Simulated& c : cases) {
    SCOPED_TRACE(c.what);
    Prologue p;
    Simulate(c.code.data(), static_cast<u32>(c.code.size()), &p);
    EXPECT_EQ(Ops(p), c.ops);
    EXPECT_EQ(p.alloc, c.alloc);
  }
  // The table has no columns for the frame pointer, so the first case is run again for those
  // fields.
  Prologue p;
  Simulate(frame.data(), static_cast<u32>(frame.size()), &p);
  EXPECT_TRUE(p.fp_set);
  EXPECT_EQ(p.fp_reg, 5u);
  EXPECT_EQ(p.fp_offset, 0);
  // The stack taken when rbp was set: the push alone, before the 32 bytes of sub rsp.
  EXPECT_EQ(p.fp_alloc, 8);
}

// These instructions yield no operation of their own but still belong to the prologue, so the
// simulator records where they end.
TEST(X64Simulate, EndsThatCountIntoThePrologue) {
  // A 7-byte load of rax from a RIP-relative address, the first step of the cookie sequence. After
  // the 4-byte sub, the load, the 3-byte xor and the 5-byte store end at 4 + 7 + 3 + 5 = 19.
  const Bytes rip = {0x48, 0x8B, 0x05, 1, 2, 3, 4};
  const std::vector<Simulated> cases = {
      {"stack cookie: load, mix with rsp, store",
       Cat({{0x48, 0x83, 0xEC, 0x28}, rip, {0x48, 0x33, 0xC4, 0x48, 0x89, 0x44, 0x24, 0x20}}),
       "alloc 0 40 @4; ", 40, 19},
      {"cookie mixed with a register that is no stack address",
       Cat({{0x48, 0x83, 0xEC, 0x28}, rip, {0x48, 0x33, 0xC1, 0x48, 0x89, 0x44, 0x24, 0x20}}),
       "alloc 0 40 @4; ", 40, 0},
      {"EH state -2 into a slot",
       {0x48, 0x83, 0xEC, 0x28, 0x48, 0xC7, 0x44, 0x24, 0x20, 0xFE, 0xFF, 0xFF, 0xFF},
       "alloc 0 40 @4; ", 40, 0, 13},
      {"rep stos, then the reload of rcx",
       {0x48, 0x83, 0xEC, 0x40, 0x48, 0x8D, 0x7C, 0x24, 0x20, 0xB9, 8, 0, 0, 0, 0xB8, 0xCC, 0xCC,
        0xCC, 0xCC, 0xF3, 0xAB, 0x48, 0x8B, 0x4C, 0x24, 0x50},
       "alloc 0 64 @4; ", 64, 0, 0, 26},
      {"rep stos, then something else", {0x48, 0x83, 0xEC, 0x40, 0xF3, 0xAB, 0x31, 0xC0},
       "alloc 0 64 @4; ", 64, 0, 0, 6},
      {"funclet: mov rbp, rdx", {0x55, 0x48, 0x8B, 0xEA, 0x48, 0x83, 0xEC, 0x20},
       "push 5 0 @1; alloc 0 32 @8; ", 40, 0, 0, 0, 4},
      {"funclet: lea rbp, [rdx+0x20]", {0x55, 0x48, 0x8D, 0x6A, 0x20}, "push 5 0 @1; ", 8, 0, 0,
       0, 5},
  };
  for (const Simulated& c : cases) {
    SCOPED_TRACE(c.what);
    Prologue p;
    Simulate(c.code.data(), static_cast<u32>(c.code.size()), &p);
    // The operations are compared as well, to show that the cookie, state and stos code adds none,
    // and that setting rbp from rdx is not taken for a frame pointer.
    EXPECT_EQ(Ops(p), c.ops);
    EXPECT_EQ(p.alloc, c.alloc);
    // All four ends are compared in each case, so a sequence recorded under the wrong kind fails
    // too.
    EXPECT_EQ(p.cookie_end, c.cookie_end);
    EXPECT_EQ(p.ehstate_end, c.ehstate_end);
    EXPECT_EQ(p.stos_end, c.stos_end);
    EXPECT_EQ(p.funclet_end, c.funclet_end);
  }
}

TEST(X64Simulate, StopsAt32InstructionsAnd255Bytes) {
  // 40 pushes of r12: only the first 32 are simulated.
  Bytes pushes;
  // At two bytes each, 32 pushes end at 64, far below 255, so it is the instruction count that
  // stops this run.
  for (int i = 0; i < 40; ++i) pushes.insert(pushes.end(), {0x41, 0x54});
  Prologue p;
  Simulate(pushes.data(), static_cast<u32>(pushes.size()), &p);
  EXPECT_EQ(p.ops.size(), 32u);
  // 12-byte stores of -2: the instruction ending at 252 is followed by one
  // more, ending at 264, the first to end at or beyond 255; the next would
  // end beyond the 270 bytes given.
  Bytes stores;
  for (int i = 0; i < 23; ++i) {
    // The [rsp+0x20] store with a 32-bit displacement: 4 bytes of prefix, opcode, ModRM and SIB,
    // then 4 and 4. At 12 bytes each, 22 of them reach 264, below the limit of 32 instructions.
    stores.insert(stores.end(), {0x48, 0xC7, 0x84, 0x24, 0x20, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF});
  }
  Simulate(stores.data(), 270, &p);
  // 252 is still below 255, so one more store is simulated; its end may lie beyond the limit.
  EXPECT_EQ(p.ehstate_end, 264u);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav::x64
