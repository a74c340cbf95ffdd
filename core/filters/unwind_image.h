// The pieces of the x64 unwind filter that its C++ exception pass shares: the
// view of a PE32+ image, its function-table records, the undo journal that
// lets the encoder verify by decoding, and the decoding of one image.
#pragma once

#include <vector>

#include "core/common/types.h"
#include "core/filters/filter_unwind.h"

namespace mkav::unwind {

// The mark in Win32VersionValue: 0x01005755 | variant << 16.
constexpr u32 kMark = 0x01005755;
constexpr u32 kMarkMask = 0xFF00FFFF;
constexpr u32 kExecuteBit = 0x20000000;  // section characteristics

struct Section {
  u32 va = 0;
  u32 virtual_size = 0;
  u32 raw_offset = 0;
  u32 raw_size = 0;
  u32 characteristics = 0;
};

// What the filter reads of an image's headers.
struct Pe {
  u64 size = 0;            // of the buffer parsed
  u64 opt_offset = 0;      // file offset of the optional header
  u64 sections_end = 0;    // file offset after the section table
  u32 exception_rva = 0;   // data directory entry 3
  u32 exception_size = 0;
  std::vector<Section> sections;

  // True for an x64 PE32+ image whose headers and section table lie within
  // the n bytes.
  bool Parse(const u8* data, u64 n);
  // The file offset of n bytes at `rva`: inside the raw data of the first
  // section whose span holds rva, or inside the headers when no section
  // does. False when they do not all lie there and in the buffer.
  bool Map(u64 rva, u64 n, u64* offset) const;
  // Bytes of raw data from rva to the end of its section (within the
  // buffer); 0 outside every section.
  u64 Available(u64 rva) const;
  // The first section whose span holds rva, or null.
  const Section* Containing(u64 rva) const;
  // File offset of Win32VersionValue.
  u64 VersionOffset() const { return u64{opt_offset} + 52; }
};

// One function-table record (RVAs; an odd unwind value is an indirect
// reference and never interpreted).
struct Entry {
  u32 begin = 0;
  u32 end = 0;
  u32 unwind = 0;
};

// An undo log: the bytes of every changed range, saved before the change.
struct Journal {
  std::vector<u64> offsets, lengths, starts;
  std::vector<u8> saved;

  void Clear();
  void Save(const u8* data, u64 offset, u64 length);
  // Copies every saved range back, the last first.
  void Undo(u8* data) const;
  std::size_t Count() const { return offsets.size(); }
};

// UNWIND_INFO flags (byte 0, bits 3 to 7).
constexpr u8 kHandlerFlags = 3;  // exception or termination handler
constexpr u8 kChainedFlag = 4;

// The size of an UNWIND_INFO record from its first 4 bytes: the header and
// its code slots (padded to even), then a handler RVA or a chained entry.
u64 RecordSize(const u8* record);
// Bytes of the header and code slots alone.
u64 CodesSize(const u8* record);

// The RVA after the padding (int3, nop, multi-byte nops) that follows a
// function ending at rva, looked at within 4 KiB of its section.
u32 SkipPad(const u8* data, const Pe& pe, u32 rva);

// Decodes a marked image in place (its unwind records, C++ tables and
// function table, then the mark), journalling every change when `journal`
// is given. False at the first inconsistency; the image may then be partly
// restored. Reads and writes only within the buffer.
bool DecodeFile(u8* data, const Pe& pe, int variant, Journal* journal);

}  // namespace mkav::unwind
