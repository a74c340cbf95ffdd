/*
 * Rewrites the table addresses in exception-handling data as differences from where each table is
 * expected, and turns them back. EhPass visits the unwind records, marks each one it changes in
 * the top bits of its handler field, and passes each table it has not met before to FixedTable or
 * CompressedTable. Both directions follow the same walk and need the true address of one map to
 * predict the next, so a field must be restored before the walk goes on. When a journal is given,
 * the old bytes are saved to it before each write.
 */
#include "core/filters/unwind_eh.h"

#include <algorithm>
#include <unordered_set>

#include "core/common/le_bytes.h"

namespace mkav::unwind {

namespace {

constexpr u32 kChangedBit = 0x80000000;  // the pass changed this record
constexpr u32 kFixedBit = 0x40000000;    // ...and its table has the fixed layout
constexpr u32 kUntouchable = 0x3FFFFFFF;  // handler fields above are never touched
constexpr u32 kFixedMagic = 0x19930520;   // and the two values after it
constexpr u64 kFixedHeader = 28;
constexpr u64 kCompressedHeader = 64;  // at most this much is read of the header
constexpr u64 kTableWindow = 1048576;
constexpr u32 kMaxTableEntries = 1000000;

// Compressed-layout header flags.
constexpr u8 kCatchFunclet = 0x01;
constexpr u8 kHasTransformFlags = 0x04;
constexpr u8 kHasUnwindMap = 0x08;
constexpr u8 kHasTryMap = 0x10;

// The order matters: CompressedTable casts its loop index to this type.
enum TableKind { kUnwindMap, kTryMap, kIpToStateMap };

// Rewrites the 32-bit RVA field at data[offset] (journalled) as a difference
// from `expected` when encoding, back when decoding; returns the RVA.
u32 Relate(u8* data, u64 offset, u32 expected, bool encode, Journal* journal) {
  if (journal != nullptr) journal->Save(data, offset, 4);
  const u32 stored = Le32(data + offset);
  // The arithmetic wraps at 32 bits, so a table before its expected place works too: with 0x2000
  // expected, 0x2010 is stored as 0x10 and 0x1FF0 as 0xFFFFFFF0.
  const u32 rva = encode ? stored : stored + expected;
  PutLe32(data + offset, encode ? rva - expected : rva);
  return rva;
}

// Steps over `count` compressed integers; false when one does not fit.
bool SkipUns(const u8* p, u64 limit, u64* pos, int count) {
  for (int i = 0; i < count; ++i) {
    u32 value = 0;
    const int used = ReadUns(p + *pos, limit - *pos, &value);
    if (used == 0) return false;
    *pos += static_cast<u64>(used);
  }
  return true;
}

bool SkipFixed(u64 limit, u64* pos, u64 n) {
  if (limit - *pos < n) return false;
  *pos += n;
  return true;
}

// The length of a compressed-layout table at rva, parsed within its
// section's bytes (at most 1 MiB); false when it does not parse.
bool TableLength(const u8* data, const Pe& pe, u32 rva, TableKind kind, u64* length) {
  const u64 limit = std::min(pe.Available(rva), kTableWindow);
  u64 offset = 0;
  if (limit == 0 || !pe.Map(rva, limit, &offset)) return false;
  const u8* p = data + offset;
  u32 count = 0;
  u64 pos = static_cast<u64>(ReadUns(p, limit, &count));
  if (pos == 0 || count > kMaxTableEntries) return false;
  for (u32 i = 0; i < count; ++i) {
    bool ok = true;
    if (kind == kUnwindMap) {
      u32 entry = 0;
      const int used = ReadUns(p + pos, limit - pos, &entry);
      if (used == 0) return false;
      pos += static_cast<u64>(used);
      // Type 0 has nothing after the entry number, type 3 has 4 bytes, and types 1 and 2 have 4
      // bytes and a compressed integer.
      const u32 type = entry & 3;
      if (type == 3) ok = SkipFixed(limit, &pos, 4);
      if (type == 1 || type == 2) ok = SkipFixed(limit, &pos, 4) && SkipUns(p, limit, &pos, 1);
    } else if (kind == kTryMap) {
      ok = SkipUns(p, limit, &pos, 3) && SkipFixed(limit, &pos, 4);
    } else {
      ok = SkipUns(p, limit, &pos, 2);
    }
    if (!ok) return false;
  }
  *length = pos;
  return true;
}

// The fixed layout: the try-block map is expected after the unwind map, the
// IP-to-state map after the try-block map (or the unwind map).
void FixedTable(u8* data, const Pe& pe, u32 w, bool encode, Journal* journal,
                UnwindStats* stats) {
  u64 t = 0;
  if (!pe.Map(w, kFixedHeader, &t)) return;
  if (stats != nullptr) ++stats->eh_tables;
  const u32 max_state = Le32(data + t + 4);
  const u32 unwind_map = Le32(data + t + 8);
  const u32 tries = Le32(data + t + 12);
  const u32 ips = Le32(data + t + 20);
  // Unwind entries take 8 bytes and try blocks 20. A map at 0x5000 with 3 states puts the try map
  // at 0x5018, and 2 try blocks there put the IP-to-state map at 0x5040. An expected value of 0
  // means there is nothing to predict from.
  u32 expected = unwind_map != 0 ? unwind_map + 8 * max_state : 0;
  if (tries != 0) {
    u32 try_map = Le32(data + t + 16);
    if (unwind_map != 0 && expected != 0) {
      try_map = Relate(data, t + 16, expected, encode, journal);
    }
    if (try_map == 0) return;
    expected = try_map + 20 * tries;
  } else if (unwind_map == 0) {
    return;
  }
  if (ips != 0 && expected != 0) Relate(data, t + 24, expected, encode, journal);
}

// The compressed layout: each map is expected right after the header or the
// map before it.
void CompressedTable(u8* data, const Pe& pe, u32 w, bool encode, Journal* journal,
                     UnwindStats* stats) {
  const u64 limit = std::min(pe.Available(w), kCompressedHeader);
  u64 offset = 0;
  if (limit < 2 || !pe.Map(w, limit, &offset)) return;
  const u8* h = data + offset;
  const u8 flags = h[0];
  if ((flags & 0x80) != 0) return;
  u64 pos = 1;
  if ((flags & kHasTransformFlags) != 0 && !SkipUns(h, limit, &pos, 1)) return;
  // The IP-to-state map has no flag and is taken as present.
  const bool present[3] = {(flags & kHasUnwindMap) != 0, (flags & kHasTryMap) != 0, true};
  u64 field[3] = {};
  // The field positions are collected first because the first map is expected after the whole
  // header, including the integer that may follow the fields.
  for (int i = 0; i < 3; ++i) {
    if (!present[i]) continue;
    field[i] = pos;
    if (!SkipFixed(limit, &pos, 4)) return;
  }
  if ((flags & kCatchFunclet) != 0 && !SkipUns(h, limit, &pos, 1)) return;
  if (stats != nullptr) ++stats->eh_tables;
  u32 expected = static_cast<u32>(w + pos);
  for (int i = 0; i < 3; ++i) {
    if (!present[i]) continue;
    const u32 rva = Relate(data, offset + field[i], expected, encode, journal);
    u64 length = 0;
    // The chain ends at a map that is absent or does not parse, since the place of the next is
    // then unknown; later fields keep their plain values.
    if (rva == 0 || !TableLength(data, pe, rva, static_cast<TableKind>(i), &length)) return;
    expected = static_cast<u32>(rva + length);
    if (expected == 0) return;
  }
}

}  // namespace

// The low bits of the first byte give the length: 0 means one byte, 01 two, 011 three, 0111 four,
// and anything else five, with the value in the last four. The bytes 0x29 0x01 read as 0x0129 >> 2
// = 74. Returns 0, with *value unset, when the integer does not fit.
int ReadUns(const u8* p, u64 available, u32* value) {
  if (available == 0) return 0;
  const u8 b = p[0];
  const int n = (b & 1) == 0 ? 1 : (b & 3) == 1 ? 2 : (b & 7) == 3 ? 3 : (b & 15) == 7 ? 4 : 5;
  if (static_cast<u64>(n) > available) return 0;
  switch (n) {
    case 1: *value = b >> 1; break;
    case 2: *value = Le16(p) >> 2; break;
    case 3: *value = (Le16(p) | u32{p[2]} << 16) >> 3; break;
    case 4: *value = Le32(p) >> 4; break;
    default: *value = Le32(p + 1); break;
  }
  return n;
}

void EhPass(u8* data, const Pe& pe, const std::vector<Entry>& functions, bool encode,
            Journal* journal, UnwindStats* stats) {
  std::unordered_set<u32> records, tables;
  for (const Entry& f : functions) {
    const u32 u = f.unwind;
    // Functions may share an unwind record, and each record is handled once.
    if ((u & 1) != 0 || !records.insert(u).second) continue;
    u64 offset = 0;
    if (!pe.Map(u, 4, &offset)) continue;
    const u8 b0 = data[offset];
    const u8 flags = b0 >> 3;
    if ((flags & kChainedFlag) != 0 || (flags & kHandlerFlags) == 0 || (b0 & 7) == 0 ||
        b0 == 0xFF) {
      continue;
    }
    const u64 h = u + CodesSize(data + offset);  // the handler field
    u64 at = 0;
    if (!pe.Map(h, 8, &at)) continue;
    // A compressed table is expected right after the handler field and the table address, 8 bytes
    // in all.
    const u32 base = static_cast<u32>(h + 8);
    u32 field = Le32(data + at);
    u32 w = Le32(data + at + 4);
    bool fixed = false;
    if (encode) {
      const Section* s = pe.Containing(w);
      u64 table = 0;
      // The two top bits of the handler field must be free, as they carry the marks the decoder
      // goes by.
      if (field > kUntouchable || s == nullptr || (s->characteristics & kExecuteBit) != 0 ||
          !pe.Map(w, 4, &table)) {
        continue;
      }
      // The subtraction is unsigned, so values below the magic wrap to large ones and only the
      // three accepted values pass; the top three bits are ignored.
      fixed = (Le32(data + table) & 0x1FFFFFFF) - kFixedMagic <= 2;
      if (!fixed && (data[table] & 0x80) != 0) continue;
      if (journal != nullptr) journal->Save(data, at, 8);
      // A handler field of 0x1234 becomes 0xC0001234 for the fixed layout and 0x80001234 for the
      // compressed one.
      PutLe32(data + at, field | kChangedBit | (fixed ? kFixedBit : 0));
      if (!fixed) PutLe32(data + at + 4, w - base);
    } else {
      // Without the mark the encoder left this record alone, so its fields are already plain.
      if ((field & kChangedBit) == 0) continue;
      if (journal != nullptr) journal->Save(data, at, 8);
      fixed = (field & kFixedBit) != 0;
      PutLe32(data + at, field & kUntouchable);
      if (!fixed) {
        w += base;
        PutLe32(data + at + 4, w);
      }
    }
    if (stats != nullptr) ++stats->eh_handlers;
    // Several records can point to one table, and a second visit would apply the differences
    // twice. At this point w is the true address in both directions, so both skip the same visits.
    if (!tables.insert(w).second) continue;
    if (fixed) {
      FixedTable(data, pe, w, encode, journal, stats);
    } else {
      CompressedTable(data, pe, w, encode, journal, stats);
    }
  }
}

}  // namespace mkav::unwind
