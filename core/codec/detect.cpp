/*
 * Classifies raw bytes by fixed header fields or by counting byte patterns. DetectCode picks a
 * format from the leading magic and hands over to the PE, ELF or Mach-O reader; an ARM ELF file
 * goes on to ElfArmCode, which samples its code to tell Thumb from ARM. The sample detectors
 * gather counts over bare data and compare them with integer thresholds, while DetectMediaKind
 * looks at header fields alone. No state is kept between calls, so an answer depends on the
 * arguments and on what the read callback delivers.
 */
#include "core/codec/detect.h"

#include <algorithm>
#include <cstring>

namespace mkav {

namespace {

u32 Le16(const u8* p) { return p[0] | (u32{p[1]} << 8); }
u32 Be16(const u8* p) { return (u32{p[0]} << 8) | p[1]; }
u32 Le32(const u8* p) {
  return p[0] | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}

bool StartsWith(const u8* data, u64 length, const char* magic, u64 n) {
  return length >= n && std::memcmp(data, magic, n) == 0;
}

// count / length >= k / 2^20, without a division.
bool AtLeast(u64 count, u64 length, u64 k) { return (count << 20) >= length * k; }

CodeKind PeMachineKind(u32 machine) {
  switch (machine) {
    case 0x014C: return kCodeX86;
    case 0x8664: return kCodeX64;
    case 0xAA64:
    case 0xA641:
    case 0xA64E: return kCodeArm64;
    case 0x01C2:
    case 0x01C4: return kCodeArmThumb;
    case 0x01C0: return kCodeArm;
    case 0x5032:
    case 0x5064:
    case 0x5128: return kCodeRiscv;
    default: return kCodeOther;
  }
}

// The file offset of the CLR header's RVA, from the section table at
// `table`; false when no section covers it. `data` holds the first section
// header wholly.
bool ClrOffset(const u8* data, u64 length, u64 table, u32 sections, u32 rva, u64* offset) {
  for (u64 i = 0; i < sections; ++i) {
    const u64 h = table + i * 40;
    if (h > length || length - h < 40) return false;
    const u32 virtual_address = Le32(data + h + 12);
    // The larger of virtual and raw size counts as the section's extent. A section at 0x2000 with
    // raw data at 0x200 maps RVA 0x2008 to file offset 0x208.
    const u32 extent = std::max(Le32(data + h + 8), Le32(data + h + 16));
    // Subtracting first keeps the test within 32 bits; virtual_address + extent could wrap for
    // values near the top of the range.
    if (virtual_address <= rva && rva - virtual_address < extent) {
      *offset = u64{Le32(data + h + 20)} + (rva - virtual_address);
      return true;
    }
  }
  return false;
}

// A PE image: the machine's kind, or .NET for an IL-only assembly without a
// native image. `data` starts "MZ".
CodeKind DetectPe(const u8* data, u64 length, const ReadCallback& read) {
  if (length < 64) return kCodeUnknown;
  const u64 e = Le32(data + 60);
  // The 24 bytes are the signature (4) and the COFF header (20), so the reads through `pe` below
  // stay inside the data.
  if (e > length || length - e < 24) return kCodeUnknown;
  const u8* pe = data + e;
  if ((pe[0] == 'N' && pe[1] == 'E') || (pe[0] == 'L' && pe[1] == 'E') ||
      (pe[0] == 'L' && pe[1] == 'X')) {
    return kCodeOther;
  }
  if (std::memcmp(pe, "PE\0\0", 4) != 0) return kCodeOther;
  const CodeKind kind = PeMachineKind(Le16(pe + 4));

  const u64 o = e + 24;
  if (length - o < 2) return kind;
  const u32 magic = Le16(data + o);
  if (magic != 0x010B && magic != 0x020B) return kind;
  const u64 directories = o + (magic == 0x010B ? 96 : 112);
  // Both minimums leave room for 15 directory entries of 8 bytes: 96 + 120 = 216 for PE32 and 112
  // + 120 = 232 for PE32+.
  const u32 minimum = magic == 0x010B ? 216 : 232;
  const u32 optional_size = Le16(pe + 20);
  if (optional_size < minimum || length < directories + 120) return kind;
  // The word before the directories is their count; the CLR header is entry 14 (14 * 8 = 112 bytes
  // in), so a count of 14 or less does not include it.
  if (Le32(data + directories - 4) <= 14) return kind;
  const u32 clr_rva = Le32(data + directories + 112);
  const u32 clr_size = Le32(data + directories + 116);
  if (clr_size <= 71 || clr_rva == 0) return kind;

  const u64 table = o + optional_size;
  const u32 sections = Le16(pe + 6);
  // A CLR directory is present by now, so whenever its header cannot be located or read the answer
  // falls back to .NET, not to the machine's kind.
  if (sections == 0 || table > length || length - table < 40) return kCodeDotnet;
  u64 offset = 0;
  if (!ClrOffset(data, length, table, sections, clr_rva, &offset)) return kCodeDotnet;

  u8 header[72];
  if (offset <= length && length - offset >= sizeof header) {
    std::memcpy(header, data + offset, sizeof header);
  } else if (!read || !read(offset, header, sizeof header)) {
    return kCodeDotnet;
  }
  // Bit 0 of the flags at 16 marks IL-only code; a non-zero RVA at 64 points to a precompiled
  // native image, which makes the machine's kind the better answer.
  const bool il_only = (Le32(header + 16) & 1) != 0;
  return il_only && Le32(header + 64) == 0 ? kCodeDotnet : kind;
}

CodeKind DetectElf(const u8* data, u64 length, const ReadCallback& read) {
  if (length < 20) return kCodeUnknown;
  // Byte 5 gives the byte order; 2 is big-endian, so the machine field has to be read the other
  // way round.
  if (data[5] == 2) {
    const u32 machine = Be16(data + 18);
    return machine == 3 ? kCodeX86 : machine == 62 ? kCodeX64 : kCodeOther;
  }
  const u32 machine = Le16(data + 18);
  // The x86 kinds are settled before the relocatable test, so an x86 object file keeps its kind
  // while an ARM one becomes kCodeOther.
  if (machine == 3) return kCodeX86;
  if (machine == 62) return kCodeX64;
  if (Le16(data + 16) == 1) return kCodeOther;  // relocatable object
  switch (machine) {
    case 183: return kCodeArm64;
    case 40: return ElfArmCode(data, length, read);
    case 243: return kCodeRiscv;
    default: return kCodeOther;
  }
}

CodeKind DetectMachO(const u8* data, u64 length) {
  if (length < 16) return kCodeUnknown;
  const u32 cpu = Le32(data + 4);
  if (cpu == 7) return kCodeX86;
  if (cpu == 0x01000007) return kCodeX64;
  if (Le32(data + 12) == 1) return kCodeOther;  // object file
  if (cpu == 0x0100000C || cpu == 0x0200000C) return kCodeArm64;
  return cpu == 12 ? kCodeArmThumb : kCodeOther;
}

// The ARM test of CountArm32Calls on one little-endian word: an unconditional
// BL with a short, non-zero displacement.
bool ArmCall(u32 w) {
  const u32 displacement = w & 0xFFFFFF;
  // The top displacement byte is 00 or FF when the target lies within 65536 words, or 256 KiB,
  // either way: 0xEB000010 counts, 0xEB123456 does not.
  const u32 high = (w >> 16) & 0xFF;
  return (w >> 24) == 0xEB && displacement != 0 && (high == 0x00 || high == 0xFF);
}

// The Thumb BL pairs at every even offset; the all-zero-displacement pair
// 00 F0 00 F8 does not count.
u64 CountThumbCalls(const u8* data, u64 length) {
  u64 count = 0;
  for (u64 p = 0; p + 4 <= length; p += 2) {
    const u8 b0 = data[p], b1 = data[p + 1], b2 = data[p + 2], b3 = data[p + 3];
    // The first halfword holds the upper displacement bits: F000 to F03F reach less than 256 KiB
    // forward, F7C0 to F7FF up to 256 KiB back, the same reach as ArmCall. Counted pairs cannot
    // overlap, as a second halfword starts at F8 and a first one has F0 or F7.
    const bool forward = (b1 == 0xF0) & (b0 <= 0x3F);
    const bool backward = (b1 == 0xF7) & (b0 >= 0xC0);
    const bool zero = (b0 == 0) & (b1 == 0xF0) & (b2 == 0) & (b3 == 0xF8);
    count += (b3 >= 0xF8) & (forward | backward) & !zero;
  }
  return count;
}

// Finds the first loadable executable segment of a 32-bit ELF file.
bool ElfCodeSegment(const u8* data, u64 length, u64* offset, u64* size) {
  // Reads header fields up to byte 45 unchecked, so the caller must have made sure of the 52-byte
  // ELF header.
  const u64 count = Le16(data + 44);
  const u64 entry_size = Le16(data + 42);
  const u64 table = Le32(data + 28);
  if (count == 0 || entry_size < 32 || table > length || length - table < entry_size) {
    return false;
  }
  for (u64 i = 0; i < count; ++i) {
    const u64 h = table + i * entry_size;
    if (h > length || length - h < entry_size) return false;
    // Type 1 is a loadable segment and bit 0 of the flags means executable.
    if (Le32(data + h) == 1 && (Le32(data + h + 24) & 1) != 0) {
      *offset = Le32(data + h + 4);
      *size = Le32(data + h + 16);
      return true;
    }
  }
  return false;
}

}  // namespace

CodeKind DetectCode(const u8* data, u64 length, const ReadCallback& read) {
  if (length < 2) return kCodeUnknown;
  if (data[0] == 'M' && data[1] == 'Z') return DetectPe(data, length, read);
  // Two bytes are enough to recognise "MZ"; the other magics need four.
  if (length < 4) return kCodeUnknown;
  if (StartsWith(data, length, "\x7F" "ELF", 4)) return DetectElf(data, length, read);
  if (StartsWith(data, length, "\xCE\xFA\xED\xFE", 4) ||
      StartsWith(data, length, "\xCF\xFA\xED\xFE", 4)) {
    return DetectMachO(data, length);
  }
  if (StartsWith(data, length, "\xFE\xED\xFA\xCE", 4) ||
      StartsWith(data, length, "\xFE\xED\xFA\xCF", 4)) {
    return kCodeOther;
  }
  return kCodeUnknown;
}

CodeKind ElfArmCode(const u8* data, u64 length, const ReadCallback& read) {
  // An odd entry address means execution starts in Thumb state, which settles the answer without
  // sampling.
  if (length < 52 || data[4] != 1 || (Le32(data + 24) & 1) != 0) return kCodeArmThumb;
  u64 thumb = 0, arm = 0;
  u64 f = 0, z = 0;
  if (!ElfCodeSegment(data, length, &f, &z) || z < 64) {
    CountArm32Calls(data, length, &thumb, &arm);
  } else {
    u8 sample[4096];
    for (u64 k = 1; k <= 4; ++k) {
      // Samples start at 1/8, 2/8, 3/8 and 4/8 of the segment, rounded down to a multiple of 4 so
      // that ARM words stay aligned. Offset 0x1000 and size 0x8000 give 0x2000, 0x3000, 0x4000 and
      // 0x5000. A sample that cannot be read is left out.
      const u64 q = (f + k * z / 8) & ~u64{3};
      if (q >= f + z) continue;
      const u64 n = std::min<u64>(f + z - q, sizeof sample);
      if (q <= length && length - q >= n) {
        CountArm32Calls(data + q, n, &thumb, &arm);
      } else if (read && read(q, sample, n)) {
        CountArm32Calls(sample, n, &thumb, &arm);
      }
    }
  }
  // ARM needs at least 8 calls and more than twice the Thumb count: 20 against 9 is ARM, 20
  // against 10 is Thumb. With no evidence the result is Thumb.
  return arm > std::max<u64>(2 * thumb, 7) ? kCodeArm : kCodeArmThumb;
}

// ElfArmCode pools its samples through these sums, so both totals must be initialised before the
// first call.
void CountArm32Calls(const u8* data, u64 length, u64* thumb, u64* arm) {
  if (length < 4) return;
  u64 calls = 0;
  for (u64 p = 0; p + 4 <= length; p += 4) calls += ArmCall(Le32(data + p));
  *arm += calls;
  *thumb += CountThumbCalls(data, length);
}

bool LooksLikeX86Code(const u8* data, u64 length) {
  u64 count = 0;
  for (u64 p = 0; p + 5 <= length; ++p) {
    const u8 op = data[p], last = data[p + 4];
    count += ((op == 0xE8) | (op == 0xE9)) & ((last == 0x00) | (last == 0xFF));
  }
  // The length test is needed because AtLeast holds for 0 of 0. A 4096-byte sample needs 8 hits,
  // since 4096 * 2000 / 2^20 is about 7.8.
  return length > 0 && AtLeast(count, length, 2000);
}

CodeKind DetectArmCode(const u8* data, u64 length) {
  if (length < 64) return kCodeUnknown;
  u64 bl64 = 0, adrp = 0, arm32 = 0;
  for (u64 p = 0; p + 4 <= length; p += 4) {
    const u32 w = Le32(data + p);
    if ((w >> 26) == 0x25) {
      const u32 immediate = w & 0x3FFFFFF;
      // Bits 20 to 25 all equal mean a branch of at most 2^20 words, or 4 MiB, either way.
      const u32 top = immediate >> 20;
      bl64 += immediate != 0 && (top == 0 || top == 0x3F);
      continue;
    }
    if ((w & 0x9F000000) == 0x90000000) {
      const u32 immediate = ((w >> 29) & 3) | (((w >> 5) & 0x7FFFF) << 2);
      if (immediate == 0) continue;
      // Adding 0x20000 moves the signed range -0x20000 to 0x1FFFF onto 0 to 0x3FFFF, so one mask
      // tests both signs. For -1, 0x1FFFFF becomes 0x21FFFF and passes.
      adrp += ((immediate + 0x20000) & 0x1C0000) == 0;
    }
    arm32 += ArmCall(w);
  }
  const u64 thumb = CountThumbCalls(data, length);
  // ARM64 needs both signs: in 64 KiB, at least 94 BL and 32 ADRP words. Thumb must also have
  // twice the ARM count; failing that, ARM can still win on its own density.
  if (AtLeast(bl64, length, 1500) && AtLeast(adrp, length, 500)) return kCodeArm64;
  if (AtLeast(thumb, length, 1500) && thumb >= 2 * arm32) return kCodeArmThumb;
  if (AtLeast(arm32, length, 1500)) return kCodeArm;
  return kCodeUnknown;
}

namespace {

bool Control(u8 b) { return (b < 32 && b != 9 && b != 10 && b != 12 && b != 13) || b == 127; }

// One window of LooksLikeUtf16Text: -1 when it holds 15 pairs or fewer (not
// counted), else 1 when it looks like UTF-16 text of either order, else 0.
int Utf16Window(const u8* data, u64 start, u64 end) {
  u64 pairs = 0, zero_lo = 0, zero_hi = 0, control_lo = 0, control_hi = 0;
  for (u64 p = start; p + 2 <= end; p += 2) {
    const u8 lo = data[p], hi = data[p + 1];
    ++pairs;
    zero_lo += lo == 0;
    zero_hi += hi == 0;
    control_lo += Control(lo);
    control_hi += Control(hi);
  }
  if (pairs <= 15) return -1;
  // At least 97.5% of the high bytes must be zero and at most 2% of the low bytes control
  // characters: 1997 and 40 in a full window of 2048 pairs.
  const bool little = zero_hi * 200 >= pairs * 195 && control_lo * 100 <= 2 * pairs &&
                      zero_lo * 20 <= pairs;
  const bool big = zero_lo * 200 >= pairs * 195 && control_hi * 100 <= 2 * pairs &&
                   zero_hi * 20 <= pairs;
  return little || big ? 1 : 0;
}

}  // namespace

bool LooksLikeUtf16Text(const u8* data, u64 length) {
  if (length < 64) return false;
  // Beyond 64 KiB the step spreads 16 windows from start to end. It is kept even, or later windows
  // would swap low and high bytes.
  const u64 step = length <= 65536 ? 4096 : ((length - 4096) / 15) & ~u64{1};
  u64 counted = 0, good = 0;
  for (u64 start = 0;; start += step) {
    u64 first = start;
    if (start == 0 && ((data[0] == 0xFF && data[1] == 0xFE) ||
                       (data[0] == 0xFE && data[1] == 0xFF))) {
      first = 2;  // byte-order mark
    }
    const u64 end = std::min(start + 4096, length) & ~u64{1};
    const int verdict = Utf16Window(data, first, end);
    // A tail too short to judge casts no vote, so it cannot tip the result.
    if (verdict >= 0) {
      ++counted;
      good += verdict;
    }
    if (length - start <= step || counted == 16) break;
  }
  return counted > 0 && good * 4 >= counted * 3;
}

namespace {

// One 4096-byte block: does it look like 1024 little-endian 32-bit floats?
bool FloatBlock(const u8* block) {
  // Each byte position within the 4-byte values gets its own histogram of 1024 entries.
  u32 counts[4][256] = {};
  for (u32 i = 0; i < 4096; i += 4) {
    for (u32 lane = 0; lane < 4; ++lane) ++counts[lane][block[i + lane]];
  }
  int flat = 0, exponent = 0;
  for (const u32* c : counts) {
    u64 squares = 0, a = 0, b = 0;
    for (u32 v = 0; v < 256; ++v) squares += u64{c[v]} * c[v];
    for (u32 v = 0x20; v <= 0x47; ++v) a += c[v];
    for (u32 v = 0xA0; v <= 0xC7; ++v) b += c[v];
    // An even spread (4 of each value) gives 256 * 16 = 4096 squares, and clustering raises the
    // sum. Ranges a and b differ only in the sign bit; 1.0 has top byte 3F, -1.0 has BF. The
    // limits 7500 and 14000 keep a lane from being both flat and exponent.
    flat += squares <= 7500 && a + b <= 450;
    exponent += squares >= 14000 && a >= 200 && b >= 200 && a + b >= 550;
  }
  return flat >= 2 && exponent >= 1;
}

}  // namespace

bool LooksLikeFloatData(const u8* data, u64 length) {
  if (length < 4096) return false;
  const u64 blocks = length / 4096;
  u64 votes = 0;
  for (u64 i = 0; i < blocks; ++i) votes += FloatBlock(data + i * 4096);
  // A tie passes: 10000 bytes hold two whole blocks, and one vote is enough.
  return 2 * votes >= blocks;
}

MediaKind DetectMediaKind(const u8* data, u64 length) {
  // The format fields sit at fixed offsets, so "fmt " must be the first chunk. Tag 1 is plain PCM.
  if (length >= 44 && StartsWith(data, length, "RIFF", 4) &&
      std::memcmp(data + 8, "WAVEfmt ", 8) == 0 && Le16(data + 20) == 1 &&
      (Le16(data + 22) == 1 || Le16(data + 22) == 2) && Le16(data + 34) == 16) {
    return kMediaWav;
  }
  // The 54 bytes are the 14-byte file header and a 40-byte info header; older, shorter info
  // headers are turned away. Compression 3 (bit masks) is accepted for 32-bit pixels only.
  if (length >= 54 && StartsWith(data, length, "BM", 2) && Le32(data + 14) >= 40) {
    const u32 bits = Le16(data + 28);
    const u32 compression = Le32(data + 30);
    if ((bits == 24 && compression == 0) ||
        (bits == 32 && (compression == 0 || compression == 3))) {
      return kMediaBmp;
    }
  }
  return kMediaNone;
}

const char* CodeKindName(u8 kind) {
  switch (kind) {
    case kCodeUnknown: return "unknown";
    case kCodeX86: return "x86";
    case kCodeX64: return "x64";
    case kCodeDotnet: return ".NET";
    case kCodeArm64: return "ARM64";
    case kCodeArmThumb: return "ARM-Thumb";
    case kCodeArm: return "ARM";
    case kCodeRiscv: return "RISC-V";
    case kCodeOther: return "other";
    default: return "?";
  }
}

}  // namespace mkav
