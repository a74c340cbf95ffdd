/*
 * Parses the headers of an x64 PE32+ image and turns RVAs into file offsets, so that unwind data
 * can be measured, changed and put back. Pe::Parse has to succeed first: Containing, Map and
 * Available work from the sections, size and header end it stores. SkipPad relies on that mapping
 * to walk the code bytes after a function. Journal holds only offsets and bytes, so Undo needs the
 * same buffer layout that Save saw.
 */
#include "core/filters/unwind_image.h"

#include <algorithm>
#include <cstring>

#include "core/common/le_bytes.h"
#include "core/filters/x64_prologue.h"

namespace mkav::unwind {

namespace {

constexpr u64 kMinImage = 64;
// The PE signature, the file header and the optional header up to its data
// directories.
constexpr u64 kMinHeaders = 264;
constexpr u32 kMachineAmd64 = 0x8664;
constexpr u32 kPe32Plus = 0x020B;
constexpr u64 kSectionHeader = 40;
constexpr u64 kMaxPad = 4096;

}  // namespace

bool Pe::Parse(const u8* data, u64 n) {
  if (n < kMinImage || data[0] != 'M' || data[1] != 'Z') return false;
  const u64 e = Le32(data + 60);
  if (e > n || n - e < kMinHeaders) return false;
  if (std::memcmp(data + e, "PE\0\0", 4) != 0 || Le16(data + e + 4) != kMachineAmd64) return false;
  const u64 opt = e + 24;
  if (Le16(data + opt) != kPe32Plus) return false;
  const u32 opt_size = Le16(data + e + 20);
  const u32 directories = Le32(data + opt + 108);
  // Entry 3 ends at 112 + 4 * 8 = 144, so the reads at 136 and 140 stay inside the optional
  // header. Counts above 16 are capped: 20 directories still need only 240 bytes.
  if (opt_size < 144 || directories <= 3 || opt_size < std::min<u32>(directories, 16) * 8 + 112) {
    return false;
  }
  const u32 count = Le16(data + e + 6);
  const u64 table = opt + opt_size;
  if (count == 0 || table + count * kSectionHeader > n) return false;
  // Fields are set only after every check, so a failed parse leaves the object as it was.
  size = n;
  opt_offset = opt;
  sections_end = table + count * kSectionHeader;
  exception_rva = Le32(data + opt + 136);
  exception_size = Le32(data + opt + 140);
  sections.resize(count);
  for (u32 i = 0; i < count; ++i) {
    const u8* s = data + table + i * kSectionHeader;
    sections[i] = {Le32(s + 12), Le32(s + 8), Le32(s + 20), Le32(s + 16), Le32(s + 36)};
  }
  return true;
}

const Section* Pe::Containing(u64 rva) const {
  for (const Section& s : sections) {
    if (s.va <= rva && rva < u64{s.va} + std::max(s.virtual_size, s.raw_size)) return &s;
  }
  return nullptr;
}

bool Pe::Map(u64 rva, u64 n, u64* offset) const {
  // An RVA in a section's span but past its raw data fails here and never falls back to the
  // headers.
  if (const Section* s = Containing(rva)) {
    const u64 rel = rva - s->va;
    if (rel + n > s->raw_size || s->raw_offset + rel + n > size) return false;
    *offset = s->raw_offset + rel;
    return true;
  }
  if (rva + n > std::min(size, sections_end)) return false;
  *offset = rva;
  return true;
}

u64 Pe::Available(u64 rva) const {
  const Section* s = Containing(rva);
  if (s == nullptr) return 0;
  const u64 rel = rva - s->va;
  if (rel >= s->raw_size || s->raw_offset + rel >= size) return 0;
  return std::min<u64>(s->raw_size - rel, size - (s->raw_offset + rel));
}

void Journal::Clear() {
  offsets.clear();
  lengths.clear();
  starts.clear();
  saved.clear();
}

void Journal::Save(const u8* data, u64 offset, u64 length) {
  offsets.push_back(offset);
  lengths.push_back(length);
  starts.push_back(saved.size());
  saved.insert(saved.end(), data + offset, data + offset + length);
}

void Journal::Undo(u8* data) const {
  // Where saved ranges overlap, the earliest save holds the oldest bytes, so it must be copied
  // back last.
  for (std::size_t i = offsets.size(); i-- > 0;) {
    std::memcpy(data + offsets[i], saved.data() + starts[i], lengths[i]);
  }
}

// An odd slot count is rounded up: 3 codes give 4 + 4 * 2 = 12 bytes.
u64 CodesSize(const u8* record) { return 4 + 4 * ((u64{record[2]} + 1) / 2); }

u64 RecordSize(const u8* record) {
  const u8 flags = record[0] >> 3;
  if ((flags & kChainedFlag) != 0) return CodesSize(record) + 12;
  return CodesSize(record) + ((flags & kHandlerFlags) != 0 ? 4 : 0);
}

u32 SkipPad(const u8* data, const Pe& pe, u32 rva) {
  const u64 available = pe.Available(rva);
  if (available == 0) return rva;
  u64 offset = 0;
  pe.Map(rva, 1, &offset);
  const u8* code = data + offset;
  const u64 limit = std::min(available, kMaxPad);
  u64 p = 0;
  while (p < limit) {
    const u8 b = code[p];
    if (b == 0xCC || b == 0x90) {
      ++p;
      continue;
    }
    if (b != 0x66 && b != 0x0F && b != 0x2E && b != 0x40 && b != 0x41) break;
    x64::Insn in;
    if (!x64::Decode(code, p, limit, &in)) break;
    // With REX.B set, 0x90 is an exchange with r8 and not a nop, so it ends the padding.
    const bool nop = (in.map == 0 && in.opcode == 0x90 && (in.rex & 1) == 0) ||
                     (in.map == 1 && in.opcode == 0x1F);
    if (!nop) break;
    p += in.length;
  }
  return static_cast<u32>(rva + p);
}

}  // namespace mkav::unwind
