/*
 * Checks the detectors that judge data by its content: executable headers (PE, ELF, Mach-O), bare
 * machine code by its density of calls, UTF-16 text, float arrays, and WAV or BMP headers. Small
 * builders write only the header fields that matter into zeroed buffers, and tables of cases then
 * sit just inside and just outside each limit. DetectCode and ElfArmCode may be given only the
 * head of a file and fetch the rest through a ReadCallback, so some tests also count those reads.
 * The last test truncates and corrupts images to show that reads stay in bounds.
 */
#include "core/codec/detect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::SampleRandom;

// Stores the low byte first whatever the host's byte order, and drops bits above 16: 0x8664
// becomes 64 86. Nothing checks the range, so `at + 1` must lie inside the buffer.
void Put16(Bytes& b, u64 at, u32 v) {
  b[at] = static_cast<u8>(v);
  b[at + 1] = static_cast<u8>(v >> 8);
}
// Low byte first as well: 0xEB000010 is stored as 10 00 00 EB, the form in which the call tables
// further down spell it.
void Put32(Bytes& b, u64 at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}
// Copies the string's own length without a terminator, so text with zero bytes in it must be built
// with an explicit length, as MakePe does for the PE signature.
void PutBytes(Bytes& b, u64 at, const std::string& s) {
  std::memcpy(b.data() + at, s.data(), s.size());
}
// `n` must not exceed b.size(). The result is a separate allocation of exactly `n` bytes, not a
// view into the longer buffer, so a read past the cut is a real overrun.
Bytes Cut(const Bytes& b, u64 n) { return Bytes(b.begin(), b.begin() + n); }

// A callback over a whole file that counts its calls.
struct FileReader {
  // Not owned: the file must outlive the reader. The callback captures `this`, so the reader must
  // in turn outlive the callback.
  const Bytes* file;
  int calls = 0;
  ReadCallback Callback() {
    return [this](u64 offset, u8* buffer, u64 n) {
      ++calls;
      // The offset is tested first so that the subtraction cannot wrap. A read that is only partly
      // inside the file fails as a whole and copies nothing.
      if (offset > file->size() || n > file->size() - offset) return false;
      std::memcpy(buffer, file->data() + offset, n);
      return true;
    };
  }
};

// A small PE image: DOS header, PE header at `e`, optional header with 16
// data directories, one section, and a CLR header at the file offset that
// the section maps the CLR directory's RVA to.
struct PeLayout {
  // The defaults describe an IL-only .NET assembly in PE32+ form, which DetectCode reports as
  // kCodeDotnet. A case changes only the fields it is about.
  u32 machine = 0x8664;
  u32 magic = 0x20B;
  u32 e = 0x80;
  std::optional<u32> optional_size;  // default: the standard size
  u32 directory_count = 16;
  // With the section defaults below, this maps to file offset 0x400 + (0x2008 - 0x2000) = 0x408,
  // so the 72-byte CLR header ends at 0x450.
  u32 clr_rva = 0x2008;
  u32 clr_size = 72;
  u32 sections = 1;
  u32 section_va = 0x2000;
  u32 section_raw = 0x400;  // PointerToRawData
  u32 clr_flags = 1;        // IL only
  u32 native_header = 0;    // ManagedNativeHeader RVA
  u64 file_size = 0x800;
};

// Fixed header fields are written without range checks, so file_size must be large enough for
// them. Shorter inputs are made by cutting a finished image.
Bytes MakePe(const PeLayout& s) {
  Bytes b(s.file_size, 0);
  PutBytes(b, 0, "MZ");
  Put32(b, 60, s.e);
  PutBytes(b, s.e, std::string("PE\0\0", 4));
  Put16(b, s.e + 4, s.machine);
  Put16(b, s.e + 6, s.sections);
  const bool plus = s.magic == 0x20B;
  // Sixteen directories of 8 bytes follow the fixed part: 112 + 128 = 240 for PE32+ and 96 + 128 =
  // 224 for PE32.
  const u32 optional_size = s.optional_size.value_or(plus ? 240 : 224);
  Put16(b, s.e + 20, optional_size);
  // The signature takes 4 bytes and the file header 20, so with the default `e` the optional
  // header starts at 0x98.
  const u64 o = s.e + 24;
  Put16(b, o, s.magic);
  const u64 directories = o + (plus ? 112 : 96);
  // The directory count is the last field before the table, in both forms.
  Put32(b, directories - 4, s.directory_count);
  // The CLR entry is directory 14, at 14 * 8 = 112 bytes into the table; its size follows 4 bytes
  // later.
  Put32(b, directories + 112, s.clr_rva);
  Put32(b, directories + 116, s.clr_size);
  // The section table starts after the declared optional header size, so changing that size moves
  // the table as well.
  const u64 section = o + optional_size;
  PutBytes(b, section, ".text");
  Put32(b, section + 8, 0x1000);   // VirtualSize
  Put32(b, section + 12, s.section_va);
  Put32(b, section + 16, 0x200);   // SizeOfRawData
  Put32(b, section + 20, s.section_raw);
  // When the RVA lies below the section, the 32-bit subtraction wraps to a huge value: 0 - 0x2000
  // + 0x400 gives 0xFFFFE400. The size test then skips the CLR header instead of writing outside
  // the buffer.
  const u64 clr = s.section_raw + (s.clr_rva - s.section_va);
  if (clr + 72 <= b.size()) {
    Put32(b, clr, 72);
    Put32(b, clr + 16, s.clr_flags);
    Put32(b, clr + 64, s.native_header);
  }
  return b;
}

// Clears the CLR directory so that the machine field alone decides. The magic stays PE32+ even for
// 32-bit machines.
PeLayout Native(u32 machine) {
  PeLayout s;
  s.machine = machine;
  s.clr_rva = 0;
  s.clr_size = 0;
  return s;
}

TEST(DetectCode, PeImages) {
  struct Case {
    const char* name;
    Bytes data;
    u8 expected;
  };
  const auto with = [](auto change) {
    PeLayout s;
    change(s);
    return MakePe(s);
  };
  // Overwrites the first two signature bytes of an otherwise valid image, so the changed answer
  // can come only from the signature.
  Bytes ne = MakePe(Native(0x14C));
  PutBytes(ne, 0x80, "NE");
  Bytes le = MakePe(Native(0x14C));
  PutBytes(le, 0x80, "LE");
  Bytes lx = MakePe(Native(0x14C));
  PutBytes(lx, 0x80, "LX");
  Bytes not_pe = MakePe(Native(0x14C));
  PutBytes(not_pe, 0x80, "PX");
  Bytes e_past = MakePe(Native(0x8664));
  // One past the 0x800-byte file. A header that cannot be reached gives kCodeUnknown, whereas a
  // wrong signature that can be read gives kCodeOther.
  Put32(e_past, 60, 0x801);
  const Bytes dotnet = MakePe(PeLayout{});
  // Many limits come from the end of CLR directory 14, at 14 * 8 + 8 = 120 bytes into the table.
  // That needs an optional header of 112 + 120 = 232 bytes in PE32+ or 96 + 120 = 216 in PE32, so
  // 231 and 215 are one short, as is the cut at 119. A section entry takes 40 bytes, so 39 leaves
  // none. Once the directory is valid, a CLR header that cannot be found or read leaves the answer
  // at .NET; only one that was read can turn it into the machine's kind.
  const std::vector<Case> cases = {
      {"x64", MakePe(Native(0x8664)), kCodeX64},
      {"x86", MakePe(Native(0x14C)), kCodeX86},
      {"ARM64", MakePe(Native(0xAA64)), kCodeArm64},
      {"ARM64EC", MakePe(Native(0xA641)), kCodeArm64},
      {"ARM64X", MakePe(Native(0xA64E)), kCodeArm64},
      {"Thumb", MakePe(Native(0x1C2)), kCodeArmThumb},
      {"ARMNT", MakePe(Native(0x1C4)), kCodeArmThumb},
      {"ARM", MakePe(Native(0x1C0)), kCodeArm},
      {"RISC-V 32", MakePe(Native(0x5032)), kCodeRiscv},
      {"RISC-V 64", MakePe(Native(0x5064)), kCodeRiscv},
      {"RISC-V 128", MakePe(Native(0x5128)), kCodeRiscv},
      {"Itanium", MakePe(Native(0x200)), kCodeOther},
      {"NE", ne, kCodeOther},
      {"LE", le, kCodeOther},
      {"LX", lx, kCodeOther},
      {"no PE signature", not_pe, kCodeOther},
      {"under 64 bytes", Cut(MakePe(Native(0x8664)), 63), kCodeUnknown},
      {"e past the data", e_past, kCodeUnknown},
      {"23 bytes from e", Cut(MakePe(Native(0x8664)), 0x80 + 23), kCodeUnknown},
      {"24 bytes from e", Cut(MakePe(Native(0x8664)), 0x80 + 24), kCodeX64},
      {"other optional magic", with([](PeLayout& s) { s.magic = 0x107; }), kCodeX64},
      // .NET: IL only without a native image; the machine of an AnyCPU
      // assembly is x86, so only the CLR header tells them apart.
      {".NET PE32+", dotnet, kCodeDotnet},
      {".NET PE32 AnyCPU", with([](PeLayout& s) { s.magic = 0x10B, s.machine = 0x14C; }),
       kCodeDotnet},
      {".NET precompiled", with([](PeLayout& s) { s.native_header = 0x3000; }), kCodeX64},
      {".NET mixed mode", with([](PeLayout& s) { s.clr_flags = 0; }), kCodeX64},
      {"optional header too small", with([](PeLayout& s) { s.optional_size = 231; }), kCodeX64},
      {"PE32 optional header too small",
       with([](PeLayout& s) { s.magic = 0x10B, s.machine = 0x14C, s.optional_size = 215; }),
       kCodeX86},
      {"data ends inside the CLR directory", Cut(dotnet, 0x98 + 112 + 119), kCodeX64},
      {"14 directories", with([](PeLayout& s) { s.directory_count = 14; }), kCodeX64},
      {"15 directories", with([](PeLayout& s) { s.directory_count = 15; }), kCodeDotnet},
      {"CLR size 71", with([](PeLayout& s) { s.clr_size = 71; }), kCodeX64},
      {"CLR RVA 0", with([](PeLayout& s) { s.clr_rva = 0; }), kCodeX64},
      {"no sections", with([](PeLayout& s) { s.sections = 0, s.native_header = 1; }), kCodeDotnet},
      {"section table past the data", Cut(dotnet, 0x98 + 240 + 39), kCodeDotnet},
      {"no section holds the RVA",
       with([](PeLayout& s) { s.section_va = 0x3000, s.clr_rva = 0x2008, s.native_header = 1; }),
       kCodeDotnet},
      {"more sections than the data holds",
       with([](PeLayout& s) { s.section_va = 0x3000, s.sections = 60000, s.native_header = 1; }),
       kCodeDotnet},
      {"CLR header past the data, no callback", Cut(dotnet, 0x420), kCodeDotnet},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectCode(c.data.data(), c.data.size(), nullptr), c.expected) << c.name;
  }
}

TEST(DetectCode, ClrHeaderBeyondTheDataComesThroughTheCallback) {
  PeLayout s;
  s.native_header = 0x3000;  // precompiled: only the header read can tell
  const Bytes file = MakePe(s);
  // The CLR header spans 0x408 to 0x450, so a cut at 0x420 leaves it partly outside the data.
  const Bytes head = Cut(file, 0x420);
  FileReader reader{&file};
  EXPECT_EQ(DetectCode(head.data(), head.size(), reader.Callback()), kCodeX64);
  EXPECT_EQ(reader.calls, 1);

  // A failed read and a header inside the data (no read at all).
  const ReadCallback fails = [](u64, u8*, u64) { return false; };
  // The failed read must not fail the detection: the directory alone still says .NET.
  EXPECT_EQ(DetectCode(head.data(), head.size(), fails), kCodeDotnet);
  FileReader unused{&file};
  EXPECT_EQ(DetectCode(file.data(), file.size(), unused.Callback()), kCodeX64);
  EXPECT_EQ(unused.calls, 0);
}

// 32-bit ARM ELF executable with one loadable segment.
Bytes MakeElf32Arm(u32 entry, u32 segment_offset, u32 segment_size, u64 file_size,
                   u32 headers = 1) {
  // The program header's flags end at byte 80, so file_size must be at least that.
  Bytes b(file_size, 0);
  PutBytes(b, 0, "\x7F" "ELF");
  b[4] = 1;  // 32-bit
  b[5] = 1;  // little-endian
  b[6] = 1;
  Put16(b, 16, 2);  // executable
  Put16(b, 18, 40);
  Put32(b, 24, entry);
  // The program header table directly follows the 52-byte ELF header, with entries of 32 bytes.
  Put32(b, 28, 52);
  Put16(b, 42, 32);
  // Only the count changes with `headers`. Further entries are whatever lies there, which is zeros
  // in a fresh buffer.
  Put16(b, 44, headers);
  Put32(b, 52, 1);  // loadable
  Put32(b, 52 + 4, segment_offset);
  Put32(b, 52 + 16, segment_size);
  Put32(b, 52 + 24, 5);  // readable, executable
  return b;
}

Bytes MakeElf(u8 byte_order, u32 type, u32 machine) {
  Bytes b(64, 0);
  PutBytes(b, 0, "\x7F" "ELF");
  b[4] = 2;
  b[5] = byte_order;
  // Put16 stores the low byte first, so big-endian fields are written by hand: machine 62 becomes
  // 00 3E.
  if (byte_order == 2) {
    b[16] = static_cast<u8>(type >> 8), b[17] = static_cast<u8>(type);
    b[18] = static_cast<u8>(machine >> 8), b[19] = static_cast<u8>(machine);
  } else {
    Put16(b, 16, type);
    Put16(b, 18, machine);
  }
  return b;
}

// The magic is given as the bytes in file order, while both fields are always little-endian. The
// big-endian cases therefore pass zeros and rest on the magic alone.
Bytes MakeMachO(const std::string& magic, u32 cpu, u32 file_type) {
  Bytes b(32, 0);
  PutBytes(b, 0, magic);
  Put32(b, 4, cpu);
  Put32(b, 12, file_type);
  return b;
}

TEST(DetectCode, ElfMachOAndOthers) {
  struct Case {
    const char* name;
    Bytes data;
    u8 expected;
  };
  const std::string macho_le = "\xCF\xFA\xED\xFE";
  // Type 1 marks an object file in both formats. It turns ARM64 into kCodeOther but leaves x86 and
  // x64 as they are. The short cases end one byte early: the ELF machine field ends at byte 20 and
  // the Mach-O file type at byte 16.
  const std::vector<Case> cases = {
      {"this test program", Cut(kavtest::SampleElf(), 4096), kCodeX64},
      {"ELF x86", MakeElf(1, 2, 3), kCodeX86},
      {"ELF x86-64 object: the machine comes first", MakeElf(1, 1, 62), kCodeX64},
      {"ELF AArch64", MakeElf(1, 3, 183), kCodeArm64},
      {"ELF AArch64 object", MakeElf(1, 1, 183), kCodeOther},
      {"ELF RISC-V", MakeElf(1, 2, 243), kCodeRiscv},
      {"ELF MIPS", MakeElf(1, 2, 8), kCodeOther},
      {"ELF big-endian x86-64", MakeElf(2, 2, 62), kCodeX64},
      {"ELF big-endian x86", MakeElf(2, 1, 3), kCodeX86},
      {"ELF big-endian ARM", MakeElf(2, 2, 40), kCodeOther},
      {"ELF of 19 bytes", Cut(MakeElf(1, 2, 62), 19), kCodeUnknown},
      {"Mach-O x86-64 object", MakeMachO(macho_le, 0x01000007, 1), kCodeX64},
      {"Mach-O x86", MakeMachO("\xCE\xFA\xED\xFE", 7, 2), kCodeX86},
      {"Mach-O ARM64", MakeMachO(macho_le, 0x0100000C, 2), kCodeArm64},
      {"Mach-O ARM64_32", MakeMachO(macho_le, 0x0200000C, 2), kCodeArm64},
      {"Mach-O ARM64 object", MakeMachO(macho_le, 0x0100000C, 1), kCodeOther},
      {"Mach-O ARM", MakeMachO(macho_le, 12, 2), kCodeArmThumb},
      {"Mach-O PowerPC", MakeMachO(macho_le, 18, 2), kCodeOther},
      {"Mach-O of 15 bytes", Cut(MakeMachO(macho_le, 7, 2), 15), kCodeUnknown},
      {"big-endian Mach-O", MakeMachO("\xFE\xED\xFA\xCE", 0, 0), kCodeOther},
      {"big-endian Mach-O 64", MakeMachO("\xFE\xED\xFA\xCF", 0, 0), kCodeOther},
      {"universal Mach-O", MakeMachO("\xCA\xFE\xBA\xBE", 0, 0), kCodeUnknown},
      {"ELF magic in 3 bytes", Bytes{0x7F, 'E', 'L'}, kCodeUnknown},
      {"one byte", Bytes{'M'}, kCodeUnknown},
      {"nothing", Bytes{}, kCodeUnknown},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, kCodeUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectCode(c.data.data(), c.data.size(), nullptr), c.expected) << c.name;
  }
}

void PutArmCalls(Bytes& b, u64 at, int n) {
  // `at` must be a multiple of 4, because ARM calls are counted only at word-aligned offsets.
  for (int i = 0; i < n; ++i) Put32(b, at + 4 * i, 0xEB000010);
}
void PutThumbCalls(Bytes& b, u64 at, int n) {
  // The literal turns into a std::string that would end at a zero byte; these four bytes contain
  // none.
  for (int i = 0; i < n; ++i) PutBytes(b, at + 4 * i, "\x01\xF0\x02\xF8");
}

TEST(ElfArmCode, CountsCallsInTheCodeSegmentSamples) {
  // Segment at 4096 of 65536 bytes: sample 1 is [12288, 16384), sample 2
  // starts at 20480; the first 8192 bytes of the segment are never sampled.
  constexpr u32 kF = 4096, kZ = 65536;
  struct Case {
    const char* name;
    int arm;
    int thumb;
    u64 at;
    u8 expected;
  };
  // ARM wins only with more than twice the Thumb calls and more than 7. So 11 against 5 passes (11
  // > 10), while 9 against 5 does not. The last case has plenty of ARM calls, but they lie in the
  // part of the segment that is not sampled.
  const std::vector<Case> cases = {
      {"8 ARM, 3 Thumb: 8 > max(6, 7)", 8, 3, 12288, kCodeArm},
      {"7 ARM, 3 Thumb", 7, 3, 12288, kCodeArmThumb},
      {"9 ARM, 5 Thumb: 9 > max(10, 7) fails", 9, 5, 12288, kCodeArmThumb},
      {"11 ARM, 5 Thumb", 11, 5, 12288, kCodeArm},
      {"calls outside the samples", 100, 0, 4096, kCodeArmThumb},
  };
  for (const Case& c : cases) {
    // The entry point is even, so it does not settle the answer and the calls must be counted.
    Bytes file = MakeElf32Arm(0x8000, kF, kZ, kF + kZ);
    PutArmCalls(file, c.at, c.arm);
    // Half a sample further on, so both runs fall into the same 4096-byte sample without
    // overlapping: the longest ARM run takes 400 bytes.
    PutThumbCalls(file, c.at + 2048, c.thumb);
    EXPECT_EQ(ElfArmCode(file.data(), file.size(), nullptr), c.expected) << c.name;
    EXPECT_EQ(DetectCode(file.data(), file.size(), nullptr), c.expected) << c.name;

    // Only the headers given: the samples come through the callback.
    FileReader reader{&file};
    // 128 bytes cover the ELF header and its one program header, which end at 52 + 32 = 84, but no
    // code. All four samples must therefore be read.
    EXPECT_EQ(ElfArmCode(file.data(), 128, reader.Callback()), c.expected) << c.name;
    EXPECT_EQ(reader.calls, 4) << c.name;
  }
}

TEST(ElfArmCode, FallsBackToTheWholeData) {
  struct Case {
    const char* name;
    Bytes file;
    u8 expected;
  };
  const auto with_calls = [](Bytes file) {
    // The calls lie at 1024, before a segment at 4096. They are found only if the whole data is
    // counted, and 8 is the fewest that give kCodeArm.
    PutArmCalls(file, 1024, 8);
    return file;
  };
  const std::vector<Case> cases = {
      {"segment under 64 bytes", with_calls(MakeElf32Arm(0x8000, 4096, 63, 8192)), kCodeArm},
      {"no program headers", with_calls(MakeElf32Arm(0x8000, 4096, 4096, 8192, 0)), kCodeArm},
      {"header table past the data", with_calls([] {
         Bytes b = MakeElf32Arm(0x8000, 4096, 4096, 8192);
         // An entry at 8180 would end at 8212, past the 8192 bytes of the file.
         Put32(b, 28, 8180);
         return b;
       }()),
       kCodeArm},
      {"segment not executable", with_calls([] {
         Bytes b = MakeElf32Arm(0x8000, 4096, 4096, 8192);
         // Drops the execute bit from 5 and leaves the segment readable only.
         Put32(b, 52 + 24, 4);
         return b;
       }()),
       kCodeArm},
      // An odd entry point means Thumb without looking at the code.
      {"odd entry point", with_calls(MakeElf32Arm(0x8001, 0, 63, 8192)), kCodeArmThumb},
      {"64-bit class", with_calls([] {
         Bytes b = MakeElf32Arm(0x8000, 0, 63, 8192);
         // The answer is Thumb in spite of the eight ARM calls, so this path does not fall back to
         // counting.
         b[4] = 2;
         return b;
       }()),
       kCodeArmThumb},
      {"under 52 bytes", Cut(MakeElf32Arm(0x8000, 0, 63, 128), 51), kCodeArmThumb},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ElfArmCode(c.file.data(), c.file.size(), nullptr), c.expected) << c.name;
  }
  // Samples past the data without a callback are skipped.
  Bytes file = MakeElf32Arm(0x8000, 4096, 65536, 4096 + 65536);
  PutArmCalls(file, 12288, 8);
  // The calls at 12288 lie beyond the 4096 bytes given. With no ARM calls counted the answer is
  // Thumb.
  EXPECT_EQ(ElfArmCode(file.data(), 4096, nullptr), kCodeArmThumb);
}

TEST(CountArm32Calls, CountsShortCallsOnly) {
  struct Case {
    const char* name;
    Bytes data;
    u64 thumb;
    u64 arm;
  };
  // Bytes are in memory order. An ARM call ends in EB, and its third byte must be 00 or FF, a
  // short distance forward or backward; 01 is already too far. For Thumb, the first byte may go up
  // to 3F after F0, or start from C0 after F7, so 40 and BF fall just outside. Zero displacements
  // do not count. ARM calls need offsets that are multiples of 4, Thumb calls even ones.
  const std::vector<Case> cases = {
      {"ARM BL", {0x10, 0x00, 0x00, 0xEB}, 0, 1},
      {"ARM BL backward", {0x10, 0x00, 0xFF, 0xEB}, 0, 1},
      {"ARM BL with a zero displacement", {0x00, 0x00, 0x00, 0xEB}, 0, 0},
      {"ARM BL far", {0x10, 0x00, 0x01, 0xEB}, 0, 0},
      {"ARM B", {0x10, 0x00, 0x00, 0xEA}, 0, 0},
      {"ARM BL not word-aligned", {0, 0, 0x10, 0x00, 0x00, 0xEB, 0, 0}, 0, 0},
      {"Thumb BL forward", {0x01, 0xF0, 0x02, 0xF8}, 1, 0},
      {"Thumb BL backward", {0xC0, 0xF7, 0x02, 0xF8}, 1, 0},
      {"Thumb BLX", {0x01, 0xF0, 0x02, 0xE8}, 0, 0},
      {"Thumb forward too far", {0x40, 0xF0, 0x02, 0xF8}, 0, 0},
      {"Thumb backward too far", {0xBF, 0xF7, 0x02, 0xF8}, 0, 0},
      {"Thumb zero pair", {0x00, 0xF0, 0x00, 0xF8}, 0, 0},
      {"Thumb zero pairs repeated", {0x00, 0xF0, 0x00, 0xF8, 0x00, 0xF0, 0x00, 0xF8}, 0, 0},
      {"Thumb at an even offset", {0, 0, 0x01, 0xF0, 0x02, 0xF8}, 1, 0},
      {"Thumb at an odd offset", {0, 0x01, 0xF0, 0x02, 0xF8}, 0, 0},
      {"three bytes", {0x01, 0xF0, 0x02}, 0, 0},
  };
  for (const Case& c : cases) {
    u64 thumb = 5, arm = 7;  // the counts are added
    CountArm32Calls(c.data.data(), c.data.size(), &thumb, &arm);
    EXPECT_EQ(thumb, 5 + c.thumb) << c.name;
    EXPECT_EQ(arm, 7 + c.arm) << c.name;
  }
}

TEST(LooksLikeX86Code, NeedsTwoThousandCallsPerMebibyte) {
  struct Case {
    const char* name;
    int calls;
    u8 opcode;
    u8 last;
    bool expected;
  };
  // Calls (E8) and jumps (E9) both count if the top byte of the displacement is 00 or FF, meaning
  // a near target in either direction.
  const std::vector<Case> cases = {
      {"2000 calls", 2000, 0xE8, 0x00, true},
      {"1999 calls", 1999, 0xE8, 0x00, false},
      {"2000 jumps backward", 2000, 0xE9, 0xFF, true},
      {"2000 far calls", 2000, 0xE8, 0x12, false},
      {"2000 other opcodes", 2000, 0xEA, 0x00, false},
  };
  for (const Case& c : cases) {
    Bytes data(1 << 20, 0);
    for (int i = 0; i < c.calls; ++i) {
      // The step of 500 keeps the 5-byte instructions apart and fits 2000 of them in the buffer:
      // the last starts at 999500 of 1048576.
      data[500 * i] = c.opcode;
      data[500 * i + 4] = c.last;
    }
    EXPECT_EQ(LooksLikeX86Code(data.data(), data.size()), c.expected) << c.name;
  }
  // A call whose displacement would pass the end does not count.
  const Bytes tail = {0x90, 0x90, 0x90, 0xE8, 0x00, 0x00, 0x00};
  // The opcode is followed by three bytes, one fewer than its displacement needs.
  EXPECT_FALSE(LooksLikeX86Code(tail.data(), tail.size()));
  const Bytes whole = {0xE8, 0x00, 0x00, 0x00, 0x00};
  // There is no minimum size: one call in 5 bytes is about 209715 per MiB.
  EXPECT_TRUE(LooksLikeX86Code(whole.data(), whole.size()));
  // Zero calls in zero bytes must not pass as reaching the density.
  EXPECT_FALSE(LooksLikeX86Code(nullptr, 0));
}

TEST(DetectArmCode, JudgesByCallDensity) {
  // In 4096 bytes, 6 calls reach 1500 / 2^20 and 2 ADRP words 500 / 2^20.
  constexpr u32 kBl64 = 0x94000010, kBl64Back = 0x97FFFFF0, kBl64Far = 0x94100000;
  // The far forms are well-formed instructions whose targets are too distant: kBl64Far reaches
  // 0x100000 words, or 4 MiB, and kAdrpFar 0x20000 pages, or 512 MiB.
  constexpr u32 kAdrp = 0x90000020, kAdrpBack = 0x90FFFFE0, kAdrpFar = 0x90100000;
  constexpr u32 kAdrpZero = 0x90000000, kArm = 0xEB000010;
  struct Case {
    const char* name;
    std::vector<u32> words;
    int thumb;
    u8 expected;
  };
  const auto repeat = [](std::initializer_list<std::pair<u32, int>> runs) {
    std::vector<u32> words;
    for (const auto& [w, n] : runs) words.insert(words.end(), n, w);
    return words;
  };
  // One hit in 4096 bytes stands for 256 per MiB. Six calls give 1536 and pass 1500 while five
  // give 1280; two ADRP words give 512 and pass 500 while one gives 256. ARM64 needs both. Six
  // Thumb calls tolerate three ARM calls but not four, yet six ARM calls win even beside eight
  // Thumb calls.
  const std::vector<Case> cases = {
      {"ARM64", repeat({{kBl64, 6}, {kAdrp, 2}}), 0, kCodeArm64},
      {"ARM64 backward", repeat({{kBl64Back, 6}, {kAdrpBack, 2}}), 0, kCodeArm64},
      {"5 BL", repeat({{kBl64, 5}, {kAdrp, 2}}), 0, kCodeUnknown},
      {"1 ADRP", repeat({{kBl64, 6}, {kAdrp, 1}}), 0, kCodeUnknown},
      {"a far BL", repeat({{kBl64, 5}, {kBl64Far, 1}, {kAdrp, 2}}), 0, kCodeUnknown},
      {"a far ADRP", repeat({{kBl64, 6}, {kAdrp, 1}, {kAdrpFar, 1}}), 0, kCodeUnknown},
      {"a zero ADRP", repeat({{kBl64, 6}, {kAdrp, 1}, {kAdrpZero, 1}}), 0, kCodeUnknown},
      {"Thumb", {}, 6, kCodeArmThumb},
      {"Thumb beside 3 ARM", repeat({{kArm, 3}}), 6, kCodeArmThumb},
      {"Thumb beside 4 ARM: neither", repeat({{kArm, 4}}), 6, kCodeUnknown},
      {"ARM", repeat({{kArm, 6}}), 0, kCodeArm},
      {"ARM beside Thumb", repeat({{kArm, 6}}), 8, kCodeArm},
      {"5 ARM", repeat({{kArm, 5}}), 0, kCodeUnknown},
  };
  for (const Case& c : cases) {
    Bytes data(4096, 0);
    // A step of 64 keeps the words aligned. The longest list has eight, so it ends well before the
    // Thumb calls at 2048.
    for (std::size_t i = 0; i < c.words.size(); ++i) Put32(data, 64 * i, c.words[i]);
    PutThumbCalls(data, 2048, c.thumb);
    EXPECT_EQ(DetectArmCode(data.data(), data.size()), c.expected) << c.name;
  }
  Bytes short_data(63, 0);
  // Fifteen calls fill 60 of the 63 bytes, far above the density limit, so only the length can
  // cause the refusal.
  PutThumbCalls(short_data, 0, 15);
  EXPECT_EQ(DetectArmCode(short_data.data(), short_data.size()), kCodeUnknown);
}

// Widens each byte to a pair with a zero, so `n` bytes become 2n, plus 2 for the mark.
Bytes Utf16(const Bytes& ascii, bool big_endian, bool mark) {
  Bytes out;
  if (mark) {
    out.push_back(big_endian ? 0xFE : 0xFF);
    out.push_back(big_endian ? 0xFF : 0xFE);
  }
  for (u8 c : ascii) {
    out.push_back(big_endian ? 0 : c);
    out.push_back(big_endian ? c : 0);
  }
  return out;
}

TEST(LooksLikeUtf16Text, Cases) {
  const Bytes text = Cut(kavtest::SampleText(), 40000);
  const auto joined = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 16 windows of 4096 bytes, the first `good` of them UTF-16 text.
  const auto windows = [&](int good) {
    Bytes data = SampleRandom(65536, 7);
    const Bytes utf16 = Utf16(text, false, false);
    // The 40000 characters give 80000 bytes, enough for all 16 windows of 4096, so `good` may go
    // up to 16.
    std::copy(utf16.begin(), utf16.begin() + 4096 * good, data.begin());
    return data;
  };
  const Bytes page = Cut(Utf16(text, false, false), 4096);
  struct Case {
    const char* name;
    Bytes data;
    bool expected;
  };
  // Three quarters of the windows must be good: 12 of 16 passes and 11 does not. A random tail of
  // 30 bytes is 15 pairs and is ignored, which leaves one good window of one. At 32 bytes it
  // counts, and one good window of two is too few.
  const std::vector<Case> cases = {
      {"little-endian with a mark", Utf16(text, false, true), true},
      {"big-endian with a mark", Utf16(text, true, true), true},
      {"little-endian without a mark", Utf16(text, false, false), true},
      {"64 bytes", Cut(Utf16(text, false, true), 64), true},
      {"63 bytes", Cut(Utf16(text, false, true), 63), false},
      {"ASCII text", text, false},
      {"random bytes", SampleRandom(65536, 1), false},
      {"12 good windows of 16", windows(12), true},
      {"11 good windows of 16", windows(11), false},
      {"a last window of 15 pairs is not counted", joined(page, SampleRandom(30, 2)), true},
      {"a last window of 16 pairs is", joined(page, SampleRandom(32, 2)), false},
      {"over 64 KiB", Utf16(kavtest::SampleText(), false, true), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksLikeUtf16Text(c.data.data(), c.data.size()), c.expected) << c.name;
  }
}

// Little-endian floats from a pseudo-random sequence in [low, high).
Bytes Floats(u64 count, float low, float high, u64 seed) {
  Bytes out(count * 4);
  u64 state = seed;
  for (u64 i = 0; i < count; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 24 bits divided by 2^24 fit a float exactly, so `unit` stays below 1. The fixed seed
    // gives the same data on each run.
    const float unit = static_cast<float>(state >> 40) / static_cast<float>(1ull << 24);
    const float v = low + (high - low) * unit;
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return out;
}

TEST(LooksLikeFloatData, Cases) {
  // Each block is 4096 bytes, or 1024 floats, with the float blocks first and the random ones
  // after them.
  const auto blocks = [](int floats, int random) {
    Bytes data = Floats(1024 * floats, -1000, 1000, 3);
    const Bytes noise = SampleRandom(4096 * random, 4);
    data.insert(data.end(), noise.begin(), noise.end());
    return data;
  };
  struct Case {
    const char* name;
    Bytes data;
    bool expected;
  };
  // Values of both signs are required, and half the blocks must look like floats: 2 of 4 passes, 1
  // of 4 does not. At 4095 bytes there is not one full block to judge.
  const std::vector<Case> cases = {
      {"floats of both signs", Floats(16384, -1000, 1000, 1), true},
      {"positive floats only", Floats(16384, 1, 1000, 1), false},
      {"4095 bytes", Cut(Floats(1024, -1000, 1000, 1), 4095), false},
      {"random bytes", SampleRandom(65536, 5), false},
      {"half the blocks", blocks(2, 2), true},
      {"a quarter of the blocks", blocks(1, 3), false},
      {"a partial block is not examined", Cut(blocks(1, 1), 8191), true},
      {"text", Cut(kavtest::SampleText(), 65536), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksLikeFloatData(c.data.data(), c.data.size()), c.expected) << c.name;
  }
}

// A bare 44-byte header without samples. The RIFF size is 44 - 8 = 36; the byte rate, block
// alignment and data size stay zero, so detection must not depend on them.
Bytes Wav(u32 format, u32 channels, u32 bits) {
  Bytes b(44, 0);
  PutBytes(b, 0, "RIFF");
  Put32(b, 4, 36);
  PutBytes(b, 8, "WAVEfmt ");
  Put32(b, 16, 16);
  Put16(b, 20, format);
  Put16(b, 22, channels);
  Put32(b, 24, 44100);
  Put16(b, 34, bits);
  PutBytes(b, 36, "data");
  return b;
}

// The 14-byte file header plus a 40-byte info header make 54. A larger `header_size` changes only
// the field, not the buffer, and width and height stay zero.
Bytes Bmp(u32 header_size, u32 bits, u32 compression) {
  Bytes b(54, 0);
  PutBytes(b, 0, "BM");
  Put32(b, 2, 54);
  Put32(b, 10, 54);
  Put32(b, 14, header_size);
  Put16(b, 26, 1);
  Put16(b, 28, bits);
  Put32(b, 30, compression);
  return b;
}

TEST(DetectMediaKind, Cases) {
  Bytes no_space = Wav(1, 1, 16);
  // Byte 15 is the last of "WAVEfmt ", written from offset 8.
  no_space[15] = 0;
  struct Case {
    const char* name;
    Bytes data;
    u8 expected;
  };
  // Only 16-bit integer samples in one or two channels count as WAV, and only 24 or 32 bits per
  // pixel as BMP, with bit fields (compression 3) allowed for 32 alone. The cuts to 43 and 53
  // bytes are one short of a full header.
  const std::vector<Case> cases = {
      {"WAV 16-bit mono", Wav(1, 1, 16), kMediaWav},
      {"WAV 16-bit stereo", Wav(1, 2, 16), kMediaWav},
      {"WAV 8-bit", Wav(1, 1, 8), kMediaNone},
      {"WAV 24-bit", Wav(1, 2, 24), kMediaNone},
      {"WAV 3 channels", Wav(1, 3, 16), kMediaNone},
      {"WAV float", Wav(3, 2, 16), kMediaNone},
      {"WAV without the space of fmt", no_space, kMediaNone},
      {"WAV of 43 bytes", Cut(Wav(1, 1, 16), 43), kMediaNone},
      {"BMP 24-bit", Bmp(40, 24, 0), kMediaBmp},
      {"BMP 32-bit", Bmp(40, 32, 0), kMediaBmp},
      {"BMP 32-bit bit fields", Bmp(124, 32, 3), kMediaBmp},
      {"BMP 24-bit bit fields", Bmp(40, 24, 3), kMediaNone},
      {"BMP RLE", Bmp(40, 8, 1), kMediaNone},
      {"BMP 8-bit", Bmp(40, 8, 0), kMediaNone},
      {"BMP OS/2 header", Bmp(12, 24, 0), kMediaNone},
      {"BMP of 53 bytes", Cut(Bmp(40, 24, 0), 53), kMediaNone},
      {"sample image", kavtest::SampleImage(), kMediaBmp},
      {"nothing", Bytes{}, kMediaNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectMediaKind(c.data.data(), c.data.size()), c.expected) << c.name;
  }
}

TEST(CodeKindName, Names) {
  // The index is the numeric value of the kind, so a kind inserted in the middle shifts the names
  // after it. Values from 9 on give "?".
  const char* names[] = {"unknown", "x86", "x64", ".NET", "ARM64", "ARM-Thumb", "ARM", "RISC-V",
                         "other"};
  for (u8 k = 0; k < 9; ++k) EXPECT_STREQ(CodeKindName(k), names[k]);
  EXPECT_STREQ(CodeKindName(9), "?");
  EXPECT_STREQ(CodeKindName(255), "?");
}

// Damaged headers: every truncation and many corrupted fields of a .NET PE
// and an ARM ELF image give some answer without reading outside the data
// (each input is an exactly sized copy, so the sanitizer build sees any
// overrun) and ask the callback only for bytes beyond the data.
TEST(DetectCode, DamagedHeadersStayInBounds) {
  const Bytes pe = MakePe(PeLayout{});
  // Two headers are declared but only the first is filled in, so the walk over the table also
  // meets an entry of zeros.
  Bytes elf = MakeElf32Arm(0x8000, 256, 4096, 4096 + 256, 2);
  PutArmCalls(elf, 1024, 8);
  for (const Bytes& original : {pe, elf}) {
    const auto probe = [&](const Bytes& data, u64 length) {
      const Bytes copy = Cut(data, length);
      const ReadCallback read = [&](u64 offset, u8* buffer, u64 n) {
        // A request that ends within the data already given would be a needless read.
        EXPECT_GT(offset + n, length);
        if (offset > data.size() || n > data.size() - offset) return false;
        std::memcpy(buffer, data.data() + offset, n);
        return true;
      };
      // kCodeOther is the highest kind, 8 in CodeKindName's order. Any defined answer passes,
      // because this test is about bounds and not about the verdict.
      EXPECT_LE(DetectCode(copy.data(), copy.size(), read), kCodeOther);
    };
    // Runs from empty up to and including the full size, so the undamaged image is probed as well.
    for (u64 n = 0; n <= original.size(); ++n) probe(original, n);
    u64 state = 99;
    for (int trial = 0; trial < 4000; ++trial) {
      Bytes damaged = original;
      for (int k = 0; k < 3; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // 0x460 lies just past the CLR header's end at 0x450, which aims the damage at the
        // headers. The position and the new value come from different bits of the state, and the
        // fixed start value makes a failure repeatable.
        const u64 at = (state >> 33) % 0x460;
        damaged[at % damaged.size()] = static_cast<u8>(state >> 56);
      }
      // The whole image is given here, so the callback is reached only when a damaged field points
      // past its end.
      probe(damaged, damaged.size());
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
