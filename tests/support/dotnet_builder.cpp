/*
 * Builds the image by patching fields into a zero-filled buffer of fixed size, so bytes not
 * written stay zero and count as padding or empty fields. The PE headers come first, then the
 * section's contents, then the metadata with its tables. Offsets are recorded in the result on the
 * way, and each table's place is worked out from the one before it, so a changed row count or
 * width moves all that follow.
 */
#include "tests/support/dotnet_builder.h"

#include <cstring>
#include <string>

namespace kavtest {

using mkav::u32;
using mkav::u64;
using mkav::u8;

namespace {

void Put(Bytes& b, u64 at, u64 value, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<u8>(value >> (8 * i));
}

void PutBytes(Bytes& b, u64 at, const Bytes& bytes) {
  std::memcpy(b.data() + at, bytes.data(), bytes.size());
}

constexpr u64 kFile = 0x200;   // the section's file offset
constexpr u32 kRva = 0x2000;   // and its RVA
constexpr u32 kSize = 0x600;   // raw and virtual size

// Holds only for RVAs inside the section: 0x2108 gives 0x308.
u64 At(u32 rva) { return rva - kRva + kFile; }

}  // namespace

DotnetImage BuildDotnetImage(bool x64) {
  DotnetImage d;
  Bytes& b = d.bytes;
  b.assign(kFile + kSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  d.lfanew = 0x80;
  Put(b, 0x3C, d.lfanew, 4);
  PutBytes(b, d.lfanew, {'P', 'E', 0, 0});
  // Room for the fixed fields and 16 directories of 8 bytes: 112 + 128 = 0xF0 for PE32+, 96 + 128
  // = 0xE0 for PE32.
  const u64 opt_size = x64 ? 0xF0 : 0xE0;
  Put(b, d.lfanew + 4, x64 ? 0x8664 : 0x14C, 2);
  Put(b, d.lfanew + 6, 1, 2);
  Put(b, d.lfanew + 20, opt_size, 2);
  Put(b, d.lfanew + 22, 0x2102, 2);
  const u64 opt = d.lfanew + 24;
  Put(b, opt, x64 ? 0x20B : 0x10B, 2);
  const u64 dirs = opt + (x64 ? 112 : 96);
  Put(b, dirs - 4, 16, 4);
  Put(b, dirs + 8 * 1, 0x2380, 4);  // import
  Put(b, dirs + 8 * 1 + 4, 16, 4);
  Put(b, dirs + 8 * 14, 0x2008, 4);  // CLI header
  Put(b, dirs + 8 * 14 + 4, 72, 4);
  d.section_header = opt + opt_size;
  PutBytes(b, d.section_header, {'.', 't', 'e', 'x', 't'});
  Put(b, d.section_header + 8, kSize, 4);
  Put(b, d.section_header + 12, kRva, 4);
  Put(b, d.section_header + 16, kSize, 4);
  Put(b, d.section_header + 20, kFile, 4);

  d.native = At(0x2000);
  PutBytes(b, d.native, {0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90});
  d.cli = At(0x2008);
  Put(b, d.cli, 72, 4);
  Put(b, d.cli + 4, 2 | 5 << 16, 4);
  Put(b, d.cli + 8, 0x2400, 4);  // metadata
  Put(b, d.cli + 12, 0x200, 4);
  Put(b, d.cli + 16, 1, 4);  // IL only

  // Bodies: tiny (6 bytes), fat with an exception section (48 bytes), a
  // runtime method's area of zeros, and a tiny body after a gap.
  PutBytes(b, At(0x2100), {0x16, 0, 0, 0, 0, 0x2A});
  d.fat_body = At(0x2108);
  // A 12-byte header, 8 bytes of code and a 28-byte exception section make the 48 bytes. Only the
  // section's first 4 bytes are written; its one clause of 24 bytes stays zero. The body ends at
  // RVA 0x2138, which leaves the gap before 0x2140.
  PutBytes(b, d.fat_body, {0x1B, 0x30, 8, 0, 8, 0, 0, 0, 0, 0, 0, 0,
                           0xE8, 0, 0, 0, 0, 0, 0, 0x2A, 0x41, 28, 0, 0});
  PutBytes(b, At(0x2140), {0x0A, 0, 0x2A});
  d.import = At(0x2380);
  PutBytes(b, d.import, {0xE8, 0, 0, 0, 0});

  d.metadata = At(0x2400);
  const u64 md = d.metadata;
  PutBytes(b, md, {'B', 'S', 'J', 'B', 1, 0, 1, 0, 0, 0, 0, 0, 12, 0, 0, 0});
  const std::string version = "v4.0.30319";
  std::memcpy(b.data() + md + 16, version.data(), version.size());
  Put(b, md + 30, 2, 2);  // streams
  Put(b, md + 32, 64, 4);
  // 40 bytes of header and row counts, then rows of 10, 28, 70 and 24 bytes, make 172, padded to
  // 176.
  Put(b, md + 36, 176, 4);
  PutBytes(b, md + 40, {'#', '~', 0, 0});
  Put(b, md + 44, 0x180, 4);
  Put(b, md + 48, 16, 4);
  PutBytes(b, md + 52, {'#', 'S', 't', 'r', 'i', 'n', 'g', 's', 0, 0, 0, 0});
  d.tilde = md + 64;
  Put(b, d.tilde + 4, 2, 1);
  Put(b, d.tilde + 7, 1, 1);
  // Bits 0, 2, 6 and 8 are set, and the row counts must follow in that order. The heap-size byte
  // at offset 6 stays zero, so heap indexes take 2 bytes, which the row widths below rely on.
  Put(b, d.tilde + 8, 0x145, 8);  // Module, TypeDef, MethodDef, Param
  const u32 rows[] = {1, 2, 5, 4};
  for (int i = 0; i < 4; ++i) Put(b, d.tilde + 24 + 4 * i, rows[i], 4);
  const u64 module = d.tilde + 40;
  Put(b, module + 2, 1, 2);
  d.type_defs = module + 10;
  // The last column is the type's first method: the first type owns methods 1 and 2, the second 3
  // to 5.
  const u32 type_defs[2][6] = {{0, 1, 0, 0, 1, 1}, {0x100001, 2, 0, 0, 1, 3}};
  for (int r = 0; r < 2; ++r) {
    const u64 row = d.type_defs + 14 * r;
    Put(b, row, type_defs[r][0], 4);
    for (int c = 1; c < 6; ++c) Put(b, row + 2 + 2 * c, type_defs[r][c], 2);
  }
  d.method_defs = d.type_defs + 28;
  // RVA, ImplFlags, Flags, Name, Signature, ParamList.
  const u32 methods[5][6] = {{0x2100, 0, 0x0006, 1, 1, 1},
                             {0x2108, 0, 0x0006, 1, 1, 1},
                             {0, 0, 0x0406, 1, 1, 3},
                             {0x2300, 3, 0x0006, 1, 1, 3},
                             {0x2140, 0, 0x0006, 1, 1, 4}};
  for (int r = 0; r < 5; ++r) {
    const u64 row = d.method_defs + 14 * r;
    Put(b, row, methods[r][0], 4);
    for (int c = 1; c < 6; ++c) Put(b, row + 2 + 2 * c, methods[r][c], 2);
  }
  const u64 params = d.method_defs + 70;
  for (int r = 0; r < 4; ++r) Put(b, params + 6 * r + 2, r + 1, 2);
  PutBytes(b, md + 0x180, {0, '<', 'M', '>', 0, 'C', 0});
  return d;
}

}  // namespace kavtest
