#include "core/filters/branch_filters.h"

#include <immintrin.h>

#include <array>
#include <bit>

#include "core/common/le_bytes.h"

namespace mkav {

namespace {

// The opcodes whose RIP-relative operand the x64 filter converts: MOV, LEA,
// CMP, ADD, SUB, XOR, ADC, SBB, OR, AND, TEST, XCHG, MOVSXD, the FF group,
// MOV with immediate, the 80/81/83 immediate groups and the F6/F7 group. The
// list is part of the stored format (13 occurs twice).
constexpr u8 kRipOpcodes[] = {0x8B, 0x89, 0x8D, 0x8A, 0x88, 0x3B, 0x39, 0x3A, 0x38, 0x03, 0x01,
                              0x2B, 0x29, 0x33, 0x13, 0x0B, 0x09, 0x23, 0x21, 0x85, 0x84, 0x87,
                              0x63, 0xFF, 0xC7, 0xC6, 0x80, 0x81, 0x83, 0xF6, 0xF7, 0x13, 0x1B};

constexpr std::array<bool, 256> MakeRipTable() {
  std::array<bool, 256> table{};
  for (u8 op : kRipOpcodes) table[op] = true;
  return table;
}

constexpr std::array<bool, 256> kRipTable = MakeRipTable();

// Bits 25 to 31 become copies of bit 24: a displacement in [-2^24, 2^24)
// keeps a top byte of 00 or FF after the position is added or removed.
u32 Fold(u32 v) { return (v & 0x01000000) != 0 ? v | 0xFE000000 : v & 0x01FFFFFF; }

bool TopByteFits(u8 b) { return b == 0x00 || b == 0xFF; }

void ConvertDisplacement(u8* field, u32 pc, bool encode) {
  const u32 d = Le32(field);
  PutLe32(field, Fold(encode ? d + pc : d - pc));
}

// One step of the x86 scan at buf[i] (i + 6 <= n): how far it advances.
u64 X86Step(u8* buf, u64 i, u64 position, bool x64, bool encode) {
  const u8 b = buf[i];
  if (b == 0xE8 || b == 0xE9) {
    if (TopByteFits(buf[i + 4])) {
      ConvertDisplacement(buf + i + 1, static_cast<u32>(position + i + 5), encode);
    }
    return 5;
  }
  if (x64 && kRipTable[b] && (buf[i + 1] & 0xC7) == 0x05) {
    if (TopByteFits(buf[i + 5])) {
      ConvertDisplacement(buf + i + 2, static_cast<u32>(position + i + 6), encode);
    }
    return 6;
  }
  return 1;
}

// Bit j set when p[j] may start a conversion: E8 or E9, or for x64 any byte
// followed by a RIP-relative ModRM byte. Every other byte would only advance
// the scan by one, so the scan may jump over them. Reads p[0, 33).
u32 X86Candidates(const u8* p, bool x64) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xE8))),
                                _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xE9))));
  if (x64) {
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i modrm = _mm256_and_si256(next, _mm256_set1_epi8(static_cast<char>(0xC7)));
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(modrm, _mm256_set1_epi8(5)));
  }
  return static_cast<u32>(_mm256_movemask_epi8(hit));
}

}  // namespace

u64 X86Transform(u8* buf, u64 n, u64 position, bool x64, bool encode, bool final) {
  u64 i = 0;
  if (n > 5) {
    // Whole windows of 32 bytes with room for the longest step after them.
    while (i + 64 <= n) {
      const u32 candidates = X86Candidates(buf + i, x64);
      if (candidates == 0) {
        i += 32;
        continue;
      }
      i += static_cast<u64>(std::countr_zero(candidates));
      i += X86Step(buf, i, position, x64, encode);
    }
    while (i + 6 <= n) i += X86Step(buf, i, position, x64, encode);
  }
  if (!final) return i;
  // A last call or jump may end exactly at the end; a RIP-relative form
  // needs one byte more than is left.
  if (i + 5 <= n && (buf[i] == 0xE8 || buf[i] == 0xE9) && TopByteFits(buf[i + 4])) {
    ConvertDisplacement(buf + i + 1, static_cast<u32>(position + i + 5), encode);
  }
  return n;
}

u64 Arm64Transform(u8* buf, u64 n, u64 position, bool encode, bool final) {
  const u64 words = n & ~u64{3};
  for (u64 i = 0; i < words; i += 4) {
    u32 w = Le32(buf + i);
    const u32 pc = static_cast<u32>(position + i);
    if ((w >> 26) == 0x25) {  // BL
      const u32 delta = pc >> 2;
      w = ((encode ? w + delta : w - delta) & 0x03FFFFFF) | 0x94000000;
    } else if ((w & 0x9F000000) == 0x90000000) {  // ADRP
      const u32 src = ((w >> 29) & 3) | ((w >> 3) & 0x001FFFFC);
      // Page offsets beyond +-512 MiB are left alone.
      if (((src + 0x00020000) & 0x001C0000) != 0) continue;
      const u32 dest = encode ? src + (pc >> 12) : src - (pc >> 12);
      w = (w & 0x9000001F) | ((dest & 3) << 29) | ((dest & 0x0003FFFC) << 3) |
          ((0 - (dest & 0x00020000)) & 0x00E00000);
    } else {
      continue;
    }
    PutLe32(buf + i, w);
  }
  return final ? n : words;
}

u64 ArmThumbTransform(u8* buf, u64 n, u64 position, bool encode, bool final) {
  u64 i = 0;
  while (i + 4 <= n) {
    if ((buf[i + 1] & 0xF8) != 0xF0 || (buf[i + 3] & 0xF8) != 0xF8) {
      i += 2;
      continue;
    }
    const u32 src = ((u32{buf[i + 1]} & 7) << 19 | u32{buf[i]} << 11 |
                     (u32{buf[i + 3]} & 7) << 8 | buf[i + 2])
                    << 1;
    const u32 pc = static_cast<u32>(position + i + 4);
    const u32 dest = (encode ? pc + src : src - pc) >> 1;
    buf[i + 1] = static_cast<u8>(0xF0 | ((dest >> 19) & 7));
    buf[i] = static_cast<u8>(dest >> 11);
    buf[i + 3] = static_cast<u8>(0xF8 | ((dest >> 8) & 7));
    buf[i + 2] = static_cast<u8>(dest);
    i += 4;
  }
  return final ? n : i;
}

u64 ArmTransform(u8* buf, u64 n, u64 position, bool encode, bool final) {
  const u64 words = n & ~u64{3};
  for (u64 i = 0; i < words; i += 4) {
    if (buf[i + 3] != 0xEB) continue;
    const u32 src = (u32{buf[i + 2]} << 16 | u32{buf[i + 1]} << 8 | buf[i]) << 2;
    const u32 pc = static_cast<u32>(position + i + 8);
    const u32 dest = (encode ? pc + src : src - pc) >> 2;
    buf[i + 2] = static_cast<u8>(dest >> 16);
    buf[i + 1] = static_cast<u8>(dest >> 8);
    buf[i] = static_cast<u8>(dest);
  }
  return final ? n : words;
}

namespace {

// One RISC-V step at offset i (at least 8 bytes from the end); returns how
// far the scan advances. JAL keeps its opcode byte and the bits that select
// it; an AUIPC pair is swapped between its plain form and a form whose first
// word no longer reads as such a pair, so each direction recognises exactly
// what the other wrote.
u64 RiscvEncodeAt(u8* p, u32 pc) {
  if (p[0] == 0xEF) {  // JAL with rd = x1 or x5
    const u32 b1 = p[1], b2 = p[2], b3 = p[3];
    if ((b1 & 0x0D) != 0) return 2;
    u32 addr = (b1 & 0xF0) << 8 | (b2 & 0x0F) << 16 | (b2 & 0x10) << 7 | (b2 & 0xE0) >> 4 |
               (b3 & 0x7F) << 4 | (b3 & 0x80) << 13;
    addr += pc;
    p[1] = static_cast<u8>((b1 & 0x0F) | ((addr >> 13) & 0xF0));
    p[2] = static_cast<u8>(addr >> 9);
    p[3] = static_cast<u8>(addr >> 1);
    return 4;
  }
  if ((p[0] & 0x7F) != 0x17) return 2;  // not AUIPC
  const u32 inst = Le32(p);
  if ((inst & 0x0E80) != 0) {  // rd is neither x0 nor x2
    const u32 inst2 = Le32(p + 4);
    // The second word must be a 32-bit instruction whose rs1 is this rd.
    if ((((inst << 8) ^ (inst2 - 3)) & 0x000F8003) != 0) return 6;
    const u32 addr = (inst & 0xFFFFF000) + (inst2 >> 20) - ((inst2 >> 19) & 0x1000) + pc;
    PutLe32(p, 0x117 | (inst2 << 12));
    PutBe32(p + 4, addr);
    return 8;
  }
  const u32 fake = inst >> 27;
  if (((inst - 0x3117) << 18) >= (fake & 0x1D)) return 4;
  const u32 inst2 = Le32(p + 4);
  PutLe32(p, (fake << 7) | (inst2 & 0xFFFFF000) | 0x17);
  PutLe32(p + 4, (inst2 << 20) | (inst >> 12));
  return 8;
}

u64 RiscvDecodeAt(u8* p, u32 pc) {
  if (p[0] == 0xEF) {
    const u32 b1 = p[1], b2 = p[2], b3 = p[3];
    if ((b1 & 0x0D) != 0) return 2;
    u32 addr = (b1 & 0xF0) << 13 | b2 << 9 | b3 << 1;
    addr -= pc;
    p[1] = static_cast<u8>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
    p[2] = static_cast<u8>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
    p[3] = static_cast<u8>(((addr >> 13) & 0x80) | ((addr >> 4) & 0x7F));
    return 4;
  }
  if ((p[0] & 0x7F) != 0x17) return 2;
  const u32 inst = Le32(p);
  if ((inst & 0x0E80) != 0) {
    const u32 inst2 = Le32(p + 4);
    if ((((inst << 8) ^ (inst2 - 3)) & 0x000F8003) != 0) return 6;
    PutLe32(p, 0x117 | (inst2 << 12));
    PutLe32(p + 4, (inst & 0xFFFFF000) + (inst2 >> 20));
    return 8;
  }
  if (((inst - 0x3117) << 18) >= ((inst >> 27) & 0x1D)) return 4;
  const u32 addr = Be32(p + 4) - pc;
  PutLe32(p, ((addr + 0x800) & 0xFFFFF000) | ((inst >> 27) << 7) | 0x17);
  PutLe32(p + 4, (addr << 20) | (inst >> 12));
  return 8;
}

}  // namespace

u64 RiscvTransform(u8* buf, u64 n, u64 position, bool encode, bool final) {
  if (n <= 7) return final ? n : 0;
  u64 i = 0;
  while (i <= n - 8) {
    const u32 pc = static_cast<u32>(position + i);
    i += encode ? RiscvEncodeAt(buf + i, pc) : RiscvDecodeAt(buf + i, pc);
  }
  return final ? n : i;
}

}  // namespace mkav
