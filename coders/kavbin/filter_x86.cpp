/*
 * Runs reversible in-place transforms on a buffer, chosen by a numeric id. Each transform is a
 * template on Encode, so both directions share one scan and differ mainly in the arithmetic. The
 * code filters recognise branch and address instructions by bits that the rewrite keeps, then add
 * the instruction's address when encoding and subtract it when decoding; the riscv filter also
 * swaps whole instruction pairs with an escaped form. The media and text filters predict samples
 * or regroup bytes. Calls by id pass through Dispatch, while transform_wav and transform_float can
 * also be called directly.
 */
#include "coders/kavbin/filter_x86.h"

#include <array>
#include <cstring>
#include <memory>

#include "core/common/le_bytes.h"

namespace kavbin {

using mkav::Be32;
using mkav::Le16;
using mkav::Le32;
using mkav::PutBe32;
using mkav::PutLe32;
using mkav::u16;
using mkav::u32;

namespace {

// Sign-extends bit 24 over bits 25..31, so that every stored field has a top
// byte of 00 or FF and the decoder picks the same fields as the encoder.
u32 Wrap25(u32 v) { return (v & 0x01000000u) != 0 ? v | 0xFE000000u : v & 0x01FFFFFFu; }

// A top byte of 00 or FF means a signed distance of less than about 16 MiB either way. Wrap25
// produces only such top bytes, so a rewritten field passes this test again when decoding.
bool TopByteIsSign(u8 b) { return b == 0x00 || b == 0xFF; }

// One-byte x64 opcodes followed by a ModRM byte that can address memory
// relative to the instruction pointer.
const std::array<bool, 256>& RipOpcodes() {
  static const std::array<bool, 256> set = [] {
    std::array<bool, 256> s{};
    for (u8 op : {0x01, 0x03, 0x09, 0x0B, 0x13, 0x1B, 0x21, 0x23, 0x29, 0x2B, 0x31,
                  0x33, 0x38, 0x39, 0x3A, 0x3B, 0x63, 0x80, 0x81, 0x83, 0x84, 0x85,
                  0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8D, 0xC6, 0xC7, 0xF6, 0xF7, 0xFF}) {
      s[op] = true;
    }
    return s;
  }();
  return set;
}

// Works modulo 2^25, which is why adding and then subtracting the same base restores the field.
// With base 0x1005 a distance of 0x10 is stored as 0x1015, and decoding takes the base off again.
// The field must have passed TopByteIsSign, since Wrap25 discards its upper seven bits.
template <bool Encode>
void RewriteRel(u8* field, u32 base) {
  const u32 v = Le32(field);
  PutLe32(field, Wrap25(Encode ? v + base : v - base));
}

template <bool Encode>
void CodeX86(u8* buf, u64 n, u64 pos, bool x64) {
  const std::array<bool, 256>& rip = RipOpcodes();
  u64 i = 0;
  // A call or jump needs five bytes, so the last four bytes of the buffer never start a match.
  while (i + 5 <= n) {
    const u8 b = buf[i];
    if (b == 0xE8 || b == 0xE9) {
      // The base is the address just after the five-byte instruction. The step below covers the
      // operand even when the field is left alone; otherwise the scan would look for opcodes in
      // bytes that encoding may have changed, and the two directions would drift apart.
      if (TopByteIsSign(buf[i + 4])) RewriteRel<Encode>(buf + i + 1, static_cast<u32>(pos + i + 5));
      i += 5;
    } else if (x64 && rip[b] && i + 6 <= n && (buf[i + 1] & 0xC7) == 0x05) {
      // The mask 0xC7 above ignores the register bits of ModRM and accepts only mod 00 with r/m
      // 101, the form relative to the instruction pointer. Opcode, ModRM and a four-byte
      // displacement make six bytes, hence the base.
      if (TopByteIsSign(buf[i + 5])) RewriteRel<Encode>(buf + i + 2, static_cast<u32>(pos + i + 6));
      i += 6;
    } else {
      ++i;
    }
  }
}

template <bool Encode>
void CodeArm(u8* buf, u64 n, u64 pos) {
  for (u64 i = 0; i + 4 <= n; i += 4) {
    // Only BL with the "always" condition has this top byte. It is never rewritten, so decoding
    // selects the same words.
    if (buf[i + 3] != 0xEB) continue;
    const u32 v = u32{buf[i]} | u32{buf[i + 1]} << 8 | u32{buf[i + 2]} << 16;
    // In ARM state the program counter reads eight bytes ahead. A word offset of 2 at address
    // 0x100 gives (0x108 + 8) >> 2 = 0x44, and decoding computes (0x110 - 0x108) >> 2 = 2.
    const u32 pc = static_cast<u32>(pos + i + 8);
    const u32 a = (Encode ? pc + 4 * v : 4 * v - pc) >> 2;
    buf[i] = static_cast<u8>(a);
    buf[i + 1] = static_cast<u8>(a >> 8);
    buf[i + 2] = static_cast<u8>(a >> 16);
  }
}

template <bool Encode>
void CodeArmThumb(u8* buf, u64 n, u64 pos) {
  u64 i = 0;
  while (i + 4 <= n) {
    // A BL is two halfwords whose top five bits are 11110 and 11111. The rewrite below puts those
    // bits back unchanged, so this test gives the same answer in both directions.
    if ((buf[i + 1] & 0xF8) != 0xF0 || (buf[i + 3] & 0xF8) != 0xF8) {
      i += 2;
      continue;
    }
    const u32 pc = static_cast<u32>(pos + i + 4);
    u32 a;
    if (Encode) {
      // Collects the 22-bit halfword offset from the two halfwords, high part first. An offset of
      // 4 at address 0x100 becomes 0x104 + 8 = 0x10C, which is stored without its lowest bit.
      const u32 s = u32{buf[i + 1] & 7u} << 19 | u32{buf[i]} << 11 | u32{buf[i + 3] & 7u} << 8 |
                    u32{buf[i + 2]};
      a = pc + 2 * s;
    } else {
      a = (u32{buf[i + 1] & 7u} << 20 | u32{buf[i]} << 12 | u32{buf[i + 3] & 7u} << 9 |
           u32{buf[i + 2]} << 1) -
          pc;
    }
    buf[i] = static_cast<u8>(a >> 12);
    buf[i + 1] = static_cast<u8>(0xF0 | ((a >> 20) & 7));
    buf[i + 2] = static_cast<u8>(a >> 1);
    buf[i + 3] = static_cast<u8>(0xF8 | ((a >> 9) & 7));
    i += 4;
  }
}

template <bool Encode>
void CodeArm64(u8* buf, u64 n, u64 pos) {
  for (u64 i = 0; i + 4 <= n; i += 4) {
    u32 w = Le32(buf + i);
    const u32 pc = static_cast<u32>(pos + i);
    // This is BL; a plain B is left alone. The offset counts words, so the address is divided by
    // four and the sum is cut to 26 bits.
    if ((w >> 26) == 0x25) {
      const u32 t = Encode ? w + (pc >> 2) : w - (pc >> 2);
      w = 0x94000000u | (t & 0x03FFFFFFu);
    } else if ((w & 0x9F000000u) == 0x90000000u) {
      // ADRP keeps the low two bits of its page offset in bits 29 and 30 and the other nineteen in
      // bits 5 to 23.
      const u32 v = ((w >> 29) & 3) | ((w >> 3) & 0x1FFFFCu);
      // Accepts only page offsets from -0x20000 to 0x1FFFF, which is 512 MiB either way. The
      // result below is reduced to 18 bits and sign-extended from bit 17, so it falls in the same
      // range and decoding accepts it too.
      if (((v + 0x20000u) & 0x1C0000u) != 0) continue;
      const u32 d = Encode ? v + (pc >> 12) : v - (pc >> 12);
      w = (w & 0x9000001Fu) | ((d << 29) & 0x60000000u) | ((d << 3) & 0x001FFFE0u) |
          ((d & 0x20000u) != 0 ? 0xE00000u : 0);
    } else {
      continue;
    }
    PutLe32(buf + i, w);
  }
}

template <bool Encode>
void CodeRiscv(u8* buf, u64 n, u64 pos) {
  if (n < 8) return;
  u64 i = 0;
  while (i + 8 <= n) {
    const u32 pc = static_cast<u32>(pos + i);
    u8* p = buf + i;
    const u8 b1 = p[1];
    const u8 b2 = p[2];
    const u8 b3 = p[3];
    if (p[0] == 0xEF && (b1 & 0x0D) == 0) {
      // JAL to x1 or x5: the target replaces the offset.
      if (Encode) {
        // Gathers the scattered bits of the JAL immediate. The target is then stored with its high
        // bits first: an offset of 0x800 at address 0x1000 gives 0x1800, so p[2] becomes 0x0C and
        // p[3] becomes 0. The low four bits of p[1] hold part of the register number and must
        // survive, because the test above reads them.
        const u32 a = pc + (u32{b1 & 0xF0u} << 8 | u32{b2 & 0x0Fu} << 16 | u32{b2 & 0x10u} << 7 |
                            u32{b2 & 0xE0u} >> 4 | u32{b3 & 0x7Fu} << 4 | u32{b3 & 0x80u} << 13);
        p[1] = static_cast<u8>((b1 & 0x0F) | ((a >> 13) & 0xF0));
        p[2] = static_cast<u8>(a >> 9);
        p[3] = static_cast<u8>(a >> 1);
      } else {
        const u32 d = (u32{b1 & 0xF0u} << 13 | u32{b2} << 9 | u32{b3} << 1) - pc;
        p[1] = static_cast<u8>((b1 & 0x0F) | ((d >> 8) & 0xF0));
        p[2] = static_cast<u8>(((d >> 16) & 0x0F) | ((d >> 7) & 0x10) | ((d << 4) & 0xE0));
        p[3] = static_cast<u8>(((d >> 13) & 0x80) | ((d >> 4) & 0x7F));
      }
      i += 4;
      continue;
    }
    if ((p[0] & 0x7F) != 0x17) {
      // Compressed instructions are two bytes long, so an instruction may start at any even
      // offset.
      i += 2;
      continue;
    }
    const u32 inst = Le32(p);
    const u32 inst2 = Le32(p + 4);
    // These register bits are all zero only for x0 and x2. Leaving those two out of the pair
    // conversion frees AUIPC to x2 to serve as the marker.
    if ((inst & 0xE80) != 0) {
      // AUIPC with a following instruction that uses its register: the pair
      // becomes a marker word and the big-endian absolute address.
      if ((((inst << 8) ^ (inst2 - 3)) & 0xF8003) != 0) {
        i += 6;
        continue;
      }
      // 0x117 is AUIPC to x2, and its upper 20 bits carry the low 20 bits of the second
      // instruction. The AUIPC destination needs no room of its own, because the same number sits
      // in those bits as the base register.
      PutLe32(p, 0x117 | (inst2 << 12));
      if (Encode) {
        // The 12-bit immediate is signed, so 0x1000 is taken off when its top bit is set: 0xFFF
        // counts as -1.
        PutBe32(p + 4, pc + (inst & 0xFFFFF000u) + (inst2 >> 20) - ((inst2 >> 19) & 0x1000));
      } else {
        // When decoding, a pair of this shape is an escaped one, so its two words are put back
        // without any address arithmetic.
        PutLe32(p + 4, (inst & 0xFFFFF000u) + (inst2 >> 20));
      }
      i += 8;
      continue;
    }
    // AUIPC to x0 or x2: only the form that looks like a converted pair is
    // escaped (encoding) or turned back into its pair (decoding).
    if ((inst & 0x3FFF) != 0x3117 || ((inst >> 27) & 0x1D) == 0) {
      i += 4;
      continue;
    }
    if (Encode) {
      // Disguises an input that already looks like a marker as an ordinary AUIPC pair; without
      // this, decoding would take it for a converted one.
      PutLe32(p, 0x17 | ((inst >> 27) << 7) | (inst2 & 0xFFFFF000u));
      PutLe32(p + 4, (inst >> 12) | (inst2 << 20));
    } else {
      const u32 a = Be32(p + 4) - pc;
      // Adding 0x800 rounds the upper part to suit the signed low 12 bits. A distance of 0xFFF
      // gives an upper part of 0x1000 and a low part of -1.
      PutLe32(p, 0x17 | ((inst >> 27) << 7) | ((a + 0x800) & 0xFFFFF000u));
      PutLe32(p + 4, (inst >> 12) | (a << 20));
    }
    i += 8;
  }
}

constexpr u64 kChunk = 4096;

// Maps -1 to 1, 1 to 2 and -2 to 3, so that small residuals of either sign have a zero high byte.
u16 Zigzag16(u16 e) { return static_cast<u16>((e << 1) ^ (e & 0x8000 ? 0xFFFF : 0)); }
u16 Unzigzag16(u16 z) { return static_cast<u16>((z >> 1) ^ (0u - (z & 1u))); }

template <bool Encode>
void CodeBmp(u8* buf, u64 n) {
  if (n < 55) return;
  // The pixel size comes from header bytes below offset 54, which are never rewritten, so decoding
  // derives the same size. Anything but a 32-bit BMP is treated as three bytes per pixel.
  const u64 s = buf[0] == 0x42 && buf[1] == 0x4D && Le16(buf + 28) == 32 ? 4 : 3;
  u8 g0 = 0;
  for (u64 i = 54; i + s <= n; i += s) {
    u8* px = buf + i;
    if (Encode) {
      // Green is predicted from the previous pixel, the outer two bytes from green. After a green
      // of 15, the pixel 10, 20, 30 becomes 246, 5, 10. Decoding has to restore green first.
      const u8 g = px[1];
      px[0] = static_cast<u8>(px[0] - g);
      px[2] = static_cast<u8>(px[2] - g);
      px[1] = static_cast<u8>(g - g0);
      g0 = g;
    } else {
      const u8 g = static_cast<u8>(px[1] + g0);
      px[1] = g;
      px[0] = static_cast<u8>(px[0] + g);
      px[2] = static_cast<u8>(px[2] + g);
      g0 = g;
    }
  }
}

// Splits `len` bytes into the bytes at even offsets followed by those at odd
// offsets (or joins them back); `len` is even.
template <bool Encode>
void SplitHalves(u8* buf, u64 len, u8* scratch) {
  const u64 h = len / 2;
  for (u64 k = 0; k < h; ++k) {
    if (Encode) {
      scratch[k] = buf[2 * k];
      scratch[h + k] = buf[2 * k + 1];
    } else {
      scratch[2 * k] = buf[k];
      scratch[2 * k + 1] = buf[h + k];
    }
  }
  std::memcpy(buf, scratch, len);
}

template <bool Encode>
void CodeUtf16(u8* buf, u64 n) {
  constexpr u64 kUnitChunk = 65536;
  const std::unique_ptr<u8[]> scratch(new u8[kUnitChunk]);
  u64 at = 0;
  for (; at + kUnitChunk <= n; at += kUnitChunk) SplitHalves<Encode>(buf + at, kUnitChunk, scratch.get());
  const u64 rest = n - at;
  // The remainder is shorter than the scratch buffer, and an odd last byte stays where it is.
  if (rest >= 2) SplitHalves<Encode>(buf + at, rest & ~u64{1}, scratch.get());
}

template <bool Encode>
void Dispatch(u8 id, u8* buf, u64 n, u64 pos) {
  switch (id) {
    case 1: return CodeX86<Encode>(buf, n, pos, false);
    case 2: return CodeX86<Encode>(buf, n, pos, true);
    case 4: return CodeArm64<Encode>(buf, n, pos);
    case 5: return CodeArmThumb<Encode>(buf, n, pos);
    case 6: return CodeArm<Encode>(buf, n, pos);
    case 7: return transform_wav<Encode>(buf, n);
    case 8: return CodeBmp<Encode>(buf, n);
    case 9: return transform_float<Encode>(buf, n);
    case 10: return CodeUtf16<Encode>(buf, n);
    case 11: return CodeRiscv<Encode>(buf, n, pos);
    // Id 3 also ends here, because the dotnet filter has functions of its own.
    default: return;
  }
}

}  // namespace

template <bool Encode>
void transform_wav(u8* buf, u64 n) {
  u8 out[kChunk];
  for (u64 at = 0; at + kChunk <= n; at += kChunk) {
    u8* chunk = buf + at;
    // The predictors restart with every chunk, so each chunk decodes on its own. Bytes after the
    // last whole chunk are not touched.
    u16 l1 = 0, l2 = 0, s1 = 0, s2 = 0;
    for (u64 k = 0; k < kChunk / 4; ++k) {
      u16 l, s;
      if (Encode) {
        l = static_cast<u16>(Le16(chunk + 4 * k));
        const u16 r = static_cast<u16>(Le16(chunk + 4 * k + 2));
        s = static_cast<u16>(r - l);
        // Extends the line through the two previous samples. Left samples 100, 110, 125 leave
        // residuals 100, -90 and 5. Wraparound at 16 bits cancels out in decoding.
        const u16 zl = Zigzag16(static_cast<u16>(l - 2 * l1 + l2));
        const u16 zs = Zigzag16(static_cast<u16>(s - 2 * s1 + s2));
        out[2 * k] = static_cast<u8>(zl);
        out[2 * k + 1] = static_cast<u8>(zs);
        out[2048 + 2 * k] = static_cast<u8>(zl >> 8);
        out[2049 + 2 * k] = static_cast<u8>(zs >> 8);
      } else {
        const u16 el = Unzigzag16(static_cast<u16>(chunk[2 * k] | chunk[2048 + 2 * k] << 8));
        const u16 es = Unzigzag16(static_cast<u16>(chunk[2 * k + 1] | chunk[2049 + 2 * k] << 8));
        l = static_cast<u16>(el + 2 * l1 - l2);
        s = static_cast<u16>(es + 2 * s1 - s2);
        const u16 r = static_cast<u16>(l + s);
        out[4 * k] = static_cast<u8>(l);
        out[4 * k + 1] = static_cast<u8>(l >> 8);
        out[4 * k + 2] = static_cast<u8>(r);
        out[4 * k + 3] = static_cast<u8>(r >> 8);
      }
      l2 = l1;
      l1 = l;
      s2 = s1;
      s1 = s;
    }
    std::memcpy(chunk, out, kChunk);
  }
}

template <bool Encode>
void transform_float(u8* buf, u64 n) {
  // Plane k of the chunk holds byte kPlaneByte[k] of every value.
  constexpr int kPlaneByte[4] = {0, 2, 1, 3};
  u8 out[kChunk];
  for (u64 at = 0; at + kChunk <= n; at += kChunk) {
    u8* chunk = buf + at;
    for (int plane = 0; plane < 4; ++plane) {
      for (u64 v = 0; v < kChunk / 4; ++v) {
        // Byte 2 of value 5 lies at offset 22 and moves to 1024 + 5 = 1029 in the second plane.
        const u64 flat = 4 * v + kPlaneByte[plane];
        const u64 planar = 1024 * plane + v;
        if (Encode) {
          out[planar] = chunk[flat];
        } else {
          out[flat] = chunk[planar];
        }
      }
    }
    std::memcpy(chunk, out, kChunk);
  }
}

// The template bodies are visible only here, so callers that include just the header link against
// these instantiations.
template void transform_wav<true>(u8*, u64);
template void transform_wav<false>(u8*, u64);
template void transform_float<true>(u8*, u64);
template void transform_float<false>(u8*, u64);

void filter_x86_encode_at(u8 id, u8* buf, u64 n, u64 pos) { Dispatch<true>(id, buf, n, pos); }
void filter_x86_decode_at(u8 id, u8* buf, u64 n, u64 pos) { Dispatch<false>(id, buf, n, pos); }
void filter_x86_encode(u8 id, u8* buf, u64 n) { filter_x86_encode_at(id, buf, n, 0); }
void filter_x86_decode(u8 id, u8* buf, u64 n) { filter_x86_decode_at(id, buf, n, 0); }

}  // namespace kavbin
