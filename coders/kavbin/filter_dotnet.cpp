/*
 * Finds .NET images inside a buffer and rewrites them in place, without changing any length, so
 * that a later compressor sees more regular numbers. A scan looks for PE headers, the metadata
 * parser turns row counts into table layouts, and the passes replace method RVAs and chosen index
 * columns with differences. In x64 images the x86 filter also runs over bytes that may be native
 * code. A flag bit in the CLI header marks a rewritten image. The decoder repeats scan and parse
 * on the rewritten bytes, so the passes must leave alone what those two steps read.
 */
#include "coders/kavbin/filter_dotnet.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "coders/kavbin/filter_x86.h"
#include "core/common/le_bytes.h"

namespace kavbin {

using mkav::Le16;
using mkav::Le32;
using mkav::PutLe32;
using mkav::u16;
using mkav::u32;

namespace {

constexpr u64 kMinImage = 512;
// Larger than any image size, so a plain comparison with the size also rejects an unmapped offset.
constexpr u64 kNone = ~u64{0};
constexpr int kTableCount = 0x2D;
constexpr int kMaxColumns = 9;
// Set in the flags word of the CLI header once an image has been rewritten; the decoder leaves
// images without it unchanged.
constexpr u32 kMarker = 0x80000000u;
constexpr u8 kMethodDef = 0x06;
constexpr u16 kMachineX64 = 0x8664;

// Column kinds of the metadata tables: fixed widths 1, 2 and 4; heap
// indexes; kSimple + table for an index into one table; kCoded + kind for a
// coded index.
enum : u8 {
  // The values carry meaning: fixed kinds equal their byte width, the three heap kinds follow the
  // order of the heap-size bits, and an omitted column is 0, which ends a table's list. kSimple
  // plus the highest table number gives 0x6C, still below kCoded.
  kEnd = 0,
  kF1 = 1,
  kF2 = 2,
  kF4 = 4,
  kStr = 0x10,
  kGuid = 0x11,
  kBlob = 0x12,
  kSimple = 0x40,
  kCoded = 0x80,
};

// The order must match the rows of kCodedIndexes, which is indexed by these values.
enum CodedKind : u8 {
  kTypeDefOrRef,
  kHasConstant,
  kHasCustomAttribute,
  kHasFieldMarshal,
  kHasDeclSecurity,
  kMemberRefParent,
  kHasSemantics,
  kMethodDefOrRef,
  kMemberForwarded,
  kImplementation,
  kCustomAttributeType,
  kResolutionScope,
  kTypeOrMethodDef,
  kCodedKinds,
};

constexpr u8 T(u8 table) { return static_cast<u8>(kSimple + table); }
constexpr u8 C(CodedKind kind) { return static_cast<u8>(kCoded + static_cast<u8>(kind)); }

// The columns of tables 00 to 2C, in table order.
constexpr u8 kTables[kTableCount][kMaxColumns] = {
    /* 00 Module */ {kF2, kStr, kGuid, kGuid, kGuid},
    /* 01 TypeRef */ {C(kResolutionScope), kStr, kStr},
    /* 02 TypeDef */ {kF4, kStr, kStr, C(kTypeDefOrRef), T(0x04), T(0x06)},
    /* 03 FieldPtr */ {T(0x04)},
    /* 04 Field */ {kF2, kStr, kBlob},
    /* 05 MethodPtr */ {T(0x06)},
    /* 06 MethodDef */ {kF4, kF2, kF2, kStr, kBlob, T(0x08)},
    /* 07 ParamPtr */ {T(0x08)},
    /* 08 Param */ {kF2, kF2, kStr},
    /* 09 InterfaceImpl */ {T(0x02), C(kTypeDefOrRef)},
    /* 0A MemberRef */ {C(kMemberRefParent), kStr, kBlob},
    /* 0B Constant */ {kF1, kF1, C(kHasConstant), kBlob},
    /* 0C CustomAttribute */ {C(kHasCustomAttribute), C(kCustomAttributeType), kBlob},
    /* 0D FieldMarshal */ {C(kHasFieldMarshal), kBlob},
    /* 0E DeclSecurity */ {kF2, C(kHasDeclSecurity), kBlob},
    /* 0F ClassLayout */ {kF2, kF4, T(0x02)},
    /* 10 FieldLayout */ {kF4, T(0x04)},
    /* 11 StandAloneSig */ {kBlob},
    /* 12 EventMap */ {T(0x02), T(0x14)},
    /* 13 EventPtr */ {T(0x14)},
    /* 14 Event */ {kF2, kStr, C(kTypeDefOrRef)},
    /* 15 PropertyMap */ {T(0x02), T(0x17)},
    /* 16 PropertyPtr */ {T(0x17)},
    /* 17 Property */ {kF2, kStr, kBlob},
    /* 18 MethodSemantics */ {kF2, T(0x06), C(kHasSemantics)},
    /* 19 MethodImpl */ {T(0x02), C(kMethodDefOrRef), C(kMethodDefOrRef)},
    /* 1A ModuleRef */ {kStr},
    /* 1B TypeSpec */ {kBlob},
    /* 1C ImplMap */ {kF2, C(kMemberForwarded), kStr, T(0x1A)},
    /* 1D FieldRVA */ {kF4, T(0x04)},
    /* 1E EncLog */ {kF4, kF4},
    /* 1F EncMap */ {kF4},
    /* 20 Assembly */ {kF4, kF2, kF2, kF2, kF2, kF4, kBlob, kStr, kStr},
    /* 21 AssemblyProcessor */ {kF4},
    /* 22 AssemblyOS */ {kF4, kF4, kF4},
    /* 23 AssemblyRef */ {kF2, kF2, kF2, kF2, kF4, kBlob, kStr, kStr, kBlob},
    /* 24 AssemblyRefProcessor */ {kF4, T(0x23)},
    /* 25 AssemblyRefOS */ {kF4, kF4, kF4, T(0x23)},
    /* 26 File */ {kF4, kStr, kBlob},
    /* 27 ExportedType */ {kF4, kF4, kStr, kStr, C(kImplementation)},
    /* 28 ManifestResource */ {kF4, kF4, kStr, C(kImplementation)},
    /* 29 NestedClass */ {T(0x02), T(0x02)},
    /* 2A GenericParam */ {kF2, kF2, C(kTypeOrMethodDef), kStr},
    /* 2B MethodSpec */ {C(kMethodDefOrRef), kBlob},
    /* 2C GenericParamConstraint */ {T(0x2A), C(kTypeDefOrRef)},
};

// A coded index kind: its tag bits and the tables it may point into.
struct CodedIndex {
  // The low bits of a coded index that name the table; a two-byte column has 16 - tag_bits bits
  // left for the row number.
  u8 tag_bits;
  u8 count;
  u8 tables[22];
};

constexpr CodedIndex kCodedIndexes[kCodedKinds] = {
    /* TypeDefOrRef */ {2, 3, {0x02, 0x01, 0x1B}},
    /* HasConstant */ {2, 3, {0x04, 0x08, 0x17}},
    /* HasCustomAttribute */
    {5, 22, {0x06, 0x04, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x00, 0x0E, 0x17, 0x14,
             0x11, 0x1A, 0x1B, 0x20, 0x23, 0x26, 0x27, 0x28, 0x2A, 0x2C, 0x2B}},
    /* HasFieldMarshal */ {1, 2, {0x04, 0x08}},
    /* HasDeclSecurity */ {2, 3, {0x02, 0x06, 0x20}},
    /* MemberRefParent */ {3, 5, {0x02, 0x01, 0x1A, 0x06, 0x1B}},
    /* HasSemantics */ {1, 2, {0x14, 0x17}},
    /* MethodDefOrRef */ {1, 2, {0x06, 0x0A}},
    /* MemberForwarded */ {1, 2, {0x04, 0x06}},
    /* Implementation */ {2, 3, {0x26, 0x23, 0x27}},
    /* CustomAttributeType */ {3, 2, {0x06, 0x0A}},
    /* ResolutionScope */ {2, 4, {0x00, 0x1A, 0x23, 0x01}},
    /* TypeOrMethodDef */ {1, 2, {0x02, 0x06}},
};

// The delta-coded columns, in coding order: (table, column).
constexpr u8 kDeltas[13][2] = {
    {0x06, 5},  // MethodDef.ParamList
    {0x0C, 0},  // CustomAttribute.Parent
    {0x18, 1},  // MethodSemantics.Method
    {0x18, 2},  // MethodSemantics.Association
    {0x0B, 2},  // Constant.Parent
    {0x02, 4},  // TypeDef.FieldList
    {0x02, 5},  // TypeDef.MethodList
    {0x09, 0},  // InterfaceImpl.Class
    {0x29, 0},  // NestedClass.NestedClass
    {0x2A, 2},  // GenericParam.Owner
    {0x19, 0},  // MethodImpl.Class
    {0x1D, 1},  // FieldRVA.Field
    {0x10, 1},  // FieldLayout.Field
};

struct Section {
  u32 va, vsize, raw_ptr, raw_size;
};

// One candidate image; offsets are relative to its "MZ".
struct Pe {
  // The end of the furthest raw section data, not of the buffer; bytes after it do not belong to
  // the image.
  u64 size = 0;
  u64 headers_end = 0;
  u64 first_raw = kNone;
  u16 machine = 0;
  std::vector<Section> sections;
  u32 dir_rva[16] = {};
  u32 dir_size[16] = {};

  // The offset of `rva` in the image, kNone when no section holds it.
  u64 Map(u32 rva) const {
    // The first matching section wins: with va 0x2000 and raw_ptr 0x200, RVA 0x2050 gives 0x250.
    // Because the larger of the two sizes is accepted, the result can lie beyond the image, so
    // callers have to bound it before reading there.
    for (const Section& s : sections) {
      if (s.va <= rva && rva - s.va < std::max(s.vsize, s.raw_size)) {
        return u64{rva - s.va} + s.raw_ptr;
      }
    }
    return kNone;
  }
};

// Where one table lies, counted from the start of the image. Column offsets fit in a byte because
// nine columns of four bytes make at most 36.
struct Table {
  u64 offset = 0;
  u32 row_size = 0;
  u8 col_offset[kMaxColumns] = {};
  u8 col_width[kMaxColumns] = {};
};

struct Meta {
  u64 cli_offset = kNone;
  u64 md_offset = kNone;
  u64 md_size = 0;
  u32 rows[kTableCount] = {};
  Table tables[kTableCount];
};

// Whether [offset, offset + length) lies inside `size` bytes, without
// overflow.
bool Inside(u64 offset, u64 length, u64 size) { return offset <= size && length <= size - offset; }

// The candidate "MZ" at buf[b], or nothing when a header check fails or a
// section's raw data runs past the buffer.
std::optional<Pe> ParsePe(const u8* buf, u64 n, u64 b) {
  const u64 avail = n - b;
  const u8* p = buf + b;
  if (avail < kMinImage || p[1] != 'Z') return std::nullopt;
  const u64 lfanew = Le32(p + 0x3C);
  // The 120 bytes are the signature, the 20-byte file header and the first 96 bytes of the
  // optional header, so the fixed fields can be read before the full header size is known.
  if (lfanew < 64 || lfanew > 4096 || avail < lfanew + 120) return std::nullopt;
  const u8* nt = p + lfanew;
  if (std::memcmp(nt, "PE\0\0", 4) != 0) return std::nullopt;
  const u32 count = Le16(nt + 6);
  const u64 opt_size = Le16(nt + 20);
  if (count < 1 || count > 96 || opt_size < 96) return std::nullopt;
  Pe pe;
  pe.machine = static_cast<u16>(Le16(nt + 4));
  pe.headers_end = lfanew + 24 + opt_size + 40 * u64{count};
  if (pe.headers_end > avail) return std::nullopt;
  const u8* opt = nt + 24;
  const u32 magic = Le16(opt);
  if (magic != 0x10B && magic != 0x20B) return std::nullopt;
  // The directories start at 96 in a PE32 optional header and at 112 in PE32+, with their count in
  // the four bytes before them.
  const u64 dirs = magic == 0x10B ? 96 : 112;
  const u64 dir_count = opt_size >= dirs ? Le32(opt + dirs - 4) : 0;
  // Bounded by the array, the stated count and the optional header's size; directories past any of
  // these stay zero and count as absent.
  for (u64 k = 0; k < 16 && k < dir_count && dirs + 8 * k + 8 <= opt_size; ++k) {
    pe.dir_rva[k] = Le32(opt + dirs + 8 * k);
    pe.dir_size[k] = Le32(opt + dirs + 8 * k + 4);
  }
  const u8* table = opt + opt_size;
  for (u32 i = 0; i < count; ++i) {
    const u8* s = table + 40 * u64{i};
    const Section sec = {Le32(s + 12), Le32(s + 8), Le32(s + 20), Le32(s + 16)};
    pe.sections.push_back(sec);
    // A section without raw data still takes part in address mapping but adds nothing to the image
    // size.
    if (sec.raw_size == 0) continue;
    if (!Inside(sec.raw_ptr, sec.raw_size, avail)) return std::nullopt;
    pe.size = std::max<u64>(pe.size, u64{sec.raw_ptr} + sec.raw_size);
    pe.first_raw = std::min<u64>(pe.first_raw, sec.raw_ptr);
  }
  if (pe.size == 0) return std::nullopt;
  return pe;
}

u32 RowsOf(const Meta& m, u8 table) { return table < kTableCount ? m.rows[table] : 0; }

// Works from the heap-size bits and the row counts, so every row count must be in place before the
// first call. A coded index with 2 tag bits takes two bytes while its largest table has up to
// 16383 rows, and four bytes from 16384.
u8 ColumnWidth(u8 kind, u8 heap_sizes, const Meta& m) {
  if (kind == kStr || kind == kGuid || kind == kBlob) {
    return (heap_sizes >> (kind - kStr) & 1) != 0 ? 4 : 2;
  }
  if (kind >= kCoded) {
    const CodedIndex& c = kCodedIndexes[kind - kCoded];
    u32 most = 0;
    for (u8 i = 0; i < c.count; ++i) most = std::max(most, RowsOf(m, c.tables[i]));
    return u64{most} < (u64{1} << (16 - c.tag_bits)) ? 2 : 4;
  }
  if (kind >= kSimple) return RowsOf(m, static_cast<u8>(kind - kSimple)) < 65536 ? 2 : 4;
  return kind;
}

// The metadata of the image, or nothing at the first unmet condition.
std::optional<Meta> ParseMeta(const u8* img, const Pe& pe) {
  const u64 size = pe.size;
  Meta m;
  // Directory 14 locates the CLI header, whose 72 bytes in turn hold the address and size of the
  // metadata.
  if (pe.dir_rva[14] == 0 || pe.dir_size[14] < 72) return std::nullopt;
  m.cli_offset = pe.Map(pe.dir_rva[14]);
  if (m.cli_offset >= size || !Inside(m.cli_offset, 72, size)) return std::nullopt;
  const u8* cli = img + m.cli_offset;
  m.md_offset = pe.Map(Le32(cli + 8));
  m.md_size = Le32(cli + 12);
  if (m.md_offset >= size || m.md_size < 64 || !Inside(m.md_offset, m.md_size, size)) {
    return std::nullopt;
  }
  const u8* md = img + m.md_offset;
  if (Le32(md) != 0x424A5342) return std::nullopt;
  const u64 version = Le32(md + 12);
  // The 20 bytes are the 16 before the version string and the flags and stream count after it.
  if (version > 255 || m.md_size < version + 20) return std::nullopt;
  const u32 streams = Le16(md + 18 + version);
  if (streams == 0) return std::nullopt;
  u64 at = 20 + version;
  u64 tilde = kNone;
  u64 tilde_size = 0;
  for (u32 s = 0; s < streams && s < 32; ++s) {
    if (!Inside(at, 9, m.md_size)) return std::nullopt;
    const u8* name = md + at + 8;
    const void* nul = std::memchr(name, 0, m.md_size - at - 8);
    if (nul == nullptr) return std::nullopt;
    const u64 name_len = static_cast<const u8*>(nul) - name;
    // The name is stored with its terminator and padded to a multiple of 4: "#~" takes 4 bytes,
    // which makes its stream header 12 bytes long.
    const u64 header = 8 + ((name_len + 4) & ~u64{3});
    if (!Inside(at, header, m.md_size)) return std::nullopt;
    if (name_len == 2 && name[0] == '#' && name[1] == '~') {
      tilde = Le32(md + at);
      tilde_size = Le32(md + at + 4);
    }
    at += header;
  }
  if (tilde == kNone || tilde_size < 24 || !Inside(tilde, tilde_size, m.md_size)) {
    return std::nullopt;
  }
  const u8* ts = md + tilde;
  const u8 heap_sizes = ts[6];
  const u64 valid = u64{Le32(ts + 8)} | u64{Le32(ts + 12)} << 32;
  u64 pos = 24;
  for (int bit = 0; bit < 64; ++bit) {
    if ((valid >> bit & 1) == 0) continue;
    // Row counts are stored only for tables whose bit is set, in ascending order. A table past 2C
    // has no column layout here, so the image is refused.
    if (bit >= kTableCount || !Inside(pos, 4, tilde_size)) return std::nullopt;
    m.rows[bit] = Le32(ts + pos);
    pos += 4;
  }
  if ((heap_sizes & 0x40) != 0) pos += 4;
  // This needs a loop of its own after all counts are read, since a column's width can depend on
  // the row count of a later table.
  for (int t = 0; t < kTableCount; ++t) {
    if (m.rows[t] == 0) continue;
    Table& table = m.tables[t];
    for (int c = 0; c < kMaxColumns && kTables[t][c] != kEnd; ++c) {
      table.col_offset[c] = static_cast<u8>(table.row_size);
      table.col_width[c] = ColumnWidth(kTables[t][c], heap_sizes, m);
      table.row_size += table.col_width[c];
    }
    table.offset = m.md_offset + tilde + pos;
    const u64 bytes = u64{m.rows[t]} * table.row_size;
    // This bound lets the later passes walk the rows without range checks of their own.
    if (!Inside(pos, bytes, tilde_size)) return std::nullopt;
    pos += bytes;
  }
  return m;
}

u32 ReadField(const u8* p, u8 width) {
  return width == 1 ? p[0] : width == 2 ? Le16(p) : Le32(p);
}

void WriteField(u8* p, u8 width, u32 v) {
  for (u8 i = 0; i < width; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

u64 Align4(u64 v) { return (v + 3) & ~u64{3}; }

// The length of the CIL method body at `pos`, at most len - pos; 0 when no
// body header is there.
u64 body_size(const u8* img, u64 len, u64 pos) {
  if (pos >= len) return 0;
  const u8 first = img[pos];
  u64 length = 0;
  // A tiny header is one byte with the code length in its upper six bits: 0x2A means 10 bytes of
  // code, 11 in total.
  if ((first & 3) == 2) {
    length = (first >> 2) + 1;
  } else if ((first & 3) == 3 && len - pos >= 12) {
    const u32 flags = Le16(img + pos);
    // A fat header gives its own size in 4-byte units in the top four bits, taken as at least 12
    // bytes, and the code length at offset 4.
    length = std::max<u64>(4 * u64{flags >> 12}, 12) + Le32(img + pos + 4);
    if ((flags & 0x08) != 0) {
      // Extra data sections, such as exception tables, follow the code at 4-byte boundaries
      // counted from the start of the image.
      u64 s = Align4(pos + length);
      while (Inside(s, 4, len)) {
        const u8 kind = img[s];
        length = std::max(length, s + 4 - pos);
        const u64 sec = (kind & 0x40) != 0 ? (Le32(img + s) >> 8) : img[s + 1];
        // A section's size includes its 4-byte header, so a smaller value ends the walk; otherwise
        // s advances by at least 4 each round and the loop terminates.
        if (sec <= 3) break;
        length = std::max(length, s + sec - pos);
        if ((kind & 0x80) == 0) break;
        s = Align4(s + sec);
      }
    }
  }
  // An estimate is enough: the length feeds only the RVA prediction and the code mask, and what
  // matters is that both directions compute the same value.
  return std::min(length, len - pos);
}

// In the metadata flags these bits stand for abstract, P/Invoke, internal-call and runtime
// methods, which usually have no CIL body to predict from. The passes write neither flag field, so
// the decoder gets the same answer.
bool KeepsRva(u32 impl_flags, u32 flags) {
  return (flags & 0x0400) != 0 || (flags & 0x2000) != 0 || (impl_flags & 0x1000) != 0 ||
         (impl_flags & 3) == 3;
}

// Method RVAs as differences from the end of the previous method's body.
void rva_pass(u8* img, const Pe& pe, const Meta& m, bool encode) {
  const Table& t = m.tables[kMethodDef];
  // With a body of 11 bytes at RVA 0x2050 the next one is predicted at 0x205C, the end rounded up
  // to 4, and a method that starts there is stored as 0. Differences wrap modulo 2^32, so a method
  // placed earlier also survives the round trip.
  u32 predicted = 0;
  for (u32 row = 0; row < m.rows[kMethodDef]; ++row) {
    u8* r = img + t.offset + u64{row} * t.row_size;
    u32 rva = Le32(r);
    if (!KeepsRva(Le16(r + 4), Le16(r + 6))) {
      if (encode) {
        PutLe32(r, rva - predicted);
      } else {
        rva += predicted;
        PutLe32(r, rva);
      }
    }
    // A row without an address leaves the prediction as it was. By now rva is the original address
    // in both directions, which keeps their predictions equal.
    if (rva == 0) continue;
    const u64 at = pe.Map(rva);
    const u64 body = at < pe.size ? body_size(img, pe.size, at) : 0;
    predicted = static_cast<u32>((rva + body + 3) & ~u64{3});
  }
}

// Replaces each value by its difference from the row above, so a column 1, 4, 4, 9 becomes 1, 3,
// 0, 5. A falling value wraps within the column width: 5 then 3 stores 0xFFFE in two bytes, and
// adding it to 5 under the mask gives 3 again.
void DeltaColumns(u8* img, const Meta& m, bool encode) {
  for (const auto& [table, column] : kDeltas) {
    const Table& t = m.tables[table];
    const u8 width = t.col_width[column];
    // Four-byte columns need their own case, as shifting a 32-bit value by 32 is undefined.
    const u32 mask = width == 4 ? ~u32{0} : (u32{1} << (8 * width)) - 1;
    u32 previous = 0;
    for (u32 row = 0; row < m.rows[table]; ++row) {
      u8* p = img + t.offset + u64{row} * t.row_size + t.col_offset[column];
      const u32 v = ReadField(p, width);
      if (encode) {
        WriteField(p, width, (v - previous) & mask);
        previous = v;
      } else {
        previous = (previous + v) & mask;
        WriteField(p, width, previous);
      }
    }
  }
}

// Cuts the range to the mask, so offsets and lengths read from the image can be passed in
// unchecked.
void Clear(std::vector<u8>& mask, u64 offset, u64 length) {
  if (offset >= mask.size()) return;
  const u64 end = offset + std::min(length, mask.size() - offset);
  std::fill(mask.begin() + offset, mask.begin() + end, 0);
}

void ClearMapped(std::vector<u8>& mask, const Pe& pe, u32 rva, u32 size) {
  const u64 at = pe.Map(rva);
  if (at != kNone && size != 0) Clear(mask, at, size);
}

// 1 for the bytes of an x64 image that may be native code.
std::vector<u8> build_mask(const u8* img, const Pe& pe, const Meta& m) {
  // Starts from all raw section data and takes out what is known to be something else. The CLI
  // header, debug entries and method table that steer this are taken out too, so the filter does
  // not alter them before the decoder builds its own mask.
  std::vector<u8> mask(pe.size, 0);
  for (const Section& s : pe.sections) {
    if (s.raw_size != 0) std::fill_n(mask.begin() + s.raw_ptr, s.raw_size, 1);
  }
  Clear(mask, 0, std::max(pe.headers_end, pe.first_raw));
  Clear(mask, m.cli_offset, 72);
  Clear(mask, m.md_offset, m.md_size);
  const u8* cli = img + m.cli_offset;
  // These two CLI header entries locate the managed resources and the strong name signature.
  for (u64 entry : {24, 32}) ClearMapped(mask, pe, Le32(cli + entry), Le32(cli + entry + 4));
  // Imports, resources, base relocations and the import address table.
  for (int dir : {1, 2, 5, 12}) ClearMapped(mask, pe, pe.dir_rva[dir], pe.dir_size[dir]);
  const u64 debug = pe.Map(pe.dir_rva[6]);
  if (debug != kNone && pe.dir_size[6] != 0) {
    Clear(mask, debug, pe.dir_size[6]);
    if (pe.dir_size[6] > 27) {
      for (u64 e = 0; e + 28 <= pe.dir_size[6] && Inside(debug + e, 28, pe.size); e += 28) {
        const u8* entry = img + debug + e;
        // A debug entry holds the file offset of its data at 24, so no address mapping is needed.
        Clear(mask, Le32(entry + 24), Le32(entry + 16));
      }
    }
  }
  const Table& t = m.tables[kMethodDef];
  for (u32 row = 0; row < m.rows[kMethodDef]; ++row) {
    const u32 rva = Le32(img + t.offset + u64{row} * t.row_size);
    const u64 at = rva == 0 ? kNone : pe.Map(rva);
    // CIL bodies are not x64 code. Keeping them out also means the decoder can measure them for
    // the RVA pass while the native code is still filtered.
    if (at < pe.size) Clear(mask, at, body_size(img, pe.size, at));
  }
  return mask;
}

// Runs the x64 code filter over every maximal run of ones in `mask`, each at
// its image position.
void FilterNativeCode(u8* img, const std::vector<u8>& mask, bool encode) {
  u64 j = 0;
  while (j < mask.size()) {
    if (mask[j] == 0) {
      ++j;
      continue;
    }
    u64 k = j;
    while (k < mask.size() && mask[k] == 1) ++k;
    if (encode) {
      filter_x86_encode_at(2, img + j, k - j, j);
    } else {
      filter_x86_decode_at(2, img + j, k - j, j);
    }
    j = k;
  }
}

u8* CliFlags(u8* img, const Meta& m) { return img + m.cli_offset + 16; }

// Restores a marked image in place; false, changing nothing, when the image
// does not parse or carries no marker.
bool decode_file(u8* img, const Pe& pe) {
  const std::optional<Meta> m = ParseMeta(img, pe);
  if (!m || (Le32(CliFlags(img, *m)) & kMarker) == 0) return false;
  PutLe32(CliFlags(img, *m), Le32(CliFlags(img, *m)) & ~kMarker);
  // The RVAs must be restored before the mask is built, because build_mask finds the method bodies
  // through them.
  if (m->rows[kMethodDef] != 0) rva_pass(img, pe, *m, false);
  DeltaColumns(img, *m, false);
  if (pe.machine == kMachineX64) FilterNativeCode(img, build_mask(img, pe, *m), false);
  return true;
}

void EncodeImage(u8* buf, u64 n, u64 b, const Pe& pe) {
  u8* img = buf + b;
  const std::optional<Meta> m = ParseMeta(img, pe);
  if (!m || (Le32(CliFlags(img, *m)) & kMarker) != 0) return;
  // Serves both as the reference for the trial decode and as the way back if it fails.
  const std::vector<u8> saved(img, img + pe.size);
  std::vector<u8> mask;
  // Built before any pass runs, while the method table still holds real addresses; the decoder
  // reaches the same state by undoing the table passes first.
  if (pe.machine == kMachineX64) mask = build_mask(img, pe, *m);
  if (m->rows[kMethodDef] != 0) rva_pass(img, pe, *m, true);
  DeltaColumns(img, *m, true);
  if (pe.machine == kMachineX64) FilterNativeCode(img, mask, true);
  PutLe32(CliFlags(img, *m), Le32(CliFlags(img, *m)) | kMarker);
  // The decoder finds the image again from the rewritten bytes, so the check
  // parses it afresh and decodes a copy.
  const std::optional<Pe> again = ParsePe(buf, n, b);
  bool restored = false;
  if (again && again->size == pe.size) {
    std::vector<u8> check(img, img + pe.size);
    // Overlapping or malformed structures can make a pass change bytes that another one reads, so
    // only an exact round trip is kept.
    restored = decode_file(check.data(), *again) && check == saved;
  }
  // The saved bytes carry no marker, so the decoder passes over this image.
  if (!restored) std::memcpy(img, saved.data(), pe.size);
}

void run(u8* buf, u64 n, bool encode) {
  u64 off = 0;
  // The size test comes first because n - kMinImage would wrap around for a shorter buffer.
  while (n >= kMinImage && off <= n - kMinImage) {
    // The last byte is left out of the search, so a match has at least one byte after it.
    const void* m = std::memchr(buf + off, 'M', n - 1 - off);
    if (m == nullptr) return;
    const u64 b = static_cast<const u8*>(m) - buf;
    // A rejected candidate resumes the scan one byte further on.
    off = b + 1;
    const std::optional<Pe> pe = ParsePe(buf, n, b);
    if (!pe) continue;
    if (encode) {
      EncodeImage(buf, n, b, *pe);
    } else {
      decode_file(buf + b, *pe);
    }
    // Skips the whole image even if it was not rewritten, so images nested in its data are not
    // handled separately. Both directions must take the same jumps to meet the same images.
    off = b + pe->size;
  }
}

}  // namespace

void filter_dotnet_encode(u8* buf, u64 n) { run(buf, n, true); }
void filter_dotnet_decode(u8* buf, u64 n) { run(buf, n, false); }

}  // namespace kavbin
