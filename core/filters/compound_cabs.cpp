#include "core/filters/compound_cabs.h"

#include <algorithm>
#include <cstring>

#include "core/filters/cab_folders.h"
#include "core/common/le_bytes.h"
#include "core/filters/rebuild_record.h"
#include "core/filters/stream_rebuild.h"

namespace mkav {

namespace {

constexpr u64 kHeaderBytes = 512;
constexpr u64 kHeaderDifat = 109;
constexpr u32 kEndOfChain = 0xFFFFFFFE;
constexpr u64 kDirectoryEntry = 128;
constexpr u8 kStreamObject = 2;
constexpr u64 kMinCabinetStream = 4096;

bool CancelSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// The sectors of one document: sector n lies at (n + 1) * size.
struct Sectors {
  const u8* buffer = nullptr;
  u64 shift = 9;
  u64 size = 512;
  u64 count = 0;  // whole sectors of the buffer, the header's among them
  std::vector<u32> fat;

  bool Valid(u64 n) const { return count >= 1 && n < count - 1; }
  const u8* At(u64 n) const { return buffer + ((n + 1) << shift); }

  // The sectors of the chain from `start`; false when it leaves the file or
  // the FAT, or runs longer than the file has sectors (a loop).
  bool Chain(u32 start, std::vector<u32>* chain) const {
    chain->clear();
    for (u32 n = start; n != kEndOfChain; n = fat[n]) {
      if (!Valid(n) || n >= fat.size() || chain->size() >= count) return false;
      chain->push_back(n);
    }
    return true;
  }
};

// The FAT sector numbers: the header's DIFAT entries, then the DIFAT chain.
bool FatSectors(const u8* header, const Sectors& s, std::vector<u32>* list) {
  const u64 fat_count = Le32(header + 44);
  const u64 difat_count = Le32(header + 72);
  if (fat_count < 1 || fat_count > s.count || difat_count > s.count) return false;
  for (u64 i = 0; i < kHeaderDifat && list->size() < fat_count; ++i) {
    list->push_back(Le32(header + 76 + 4 * i));
  }
  const u64 per_sector = s.size / 4;
  std::vector<bool> seen(s.count, false);
  u32 next = Le32(header + 68);
  for (u64 d = 0; d < difat_count; ++d) {
    if (!s.Valid(next) || seen[next]) return false;
    seen[next] = true;
    const u8* sector = s.At(next);
    for (u64 i = 0; i + 1 < per_sector && list->size() < fat_count; ++i) {
      list->push_back(Le32(sector + 4 * i));
    }
    next = Le32(sector + 4 * (per_sector - 1));
  }
  return list->size() == fat_count;
}

bool ReadFat(const u8* header, Sectors* s) {
  std::vector<u32> list;
  if (!FatSectors(header, *s, &list)) return false;
  std::vector<bool> seen(s->count, false);
  s->fat.reserve(list.size() * (s->size / 4));
  for (const u32 n : list) {
    if (!s->Valid(n) || seen[n]) return false;
    seen[n] = true;
    for (u64 i = 0; i < s->size / 4; ++i) s->fat.push_back(Le32(s->At(n) + 4 * i));
  }
  return true;
}

// One run of a folder's deflate bytes within one sector.
struct Piece {
  u64 file_offset = 0;
  u64 result_offset = 0;  // position in the folder record's result
  u64 length = 0;
};

// The folder `f` of the cabinet joined from `chain`, moved onto the file:
// its runs cut at sector boundaries in file order, its kind-3 record, kept
// when that record is shorter than the bytes and makes them again.
bool MoveOntoFile(const Sectors& s, const std::vector<u32>& chain, DeflateStream* f,
                  const std::atomic<bool>* cancel) {
  std::vector<Piece> pieces;
  u64 result = 0;
  for (const StoredPiece& p : f->pieces) {
    for (u64 o = p.offset, left = p.length; left > 0;) {
      const u64 r = std::min(left, s.size - (o & (s.size - 1)));
      pieces.push_back({((u64{chain[o >> s.shift]} + 1) << s.shift) + (o & (s.size - 1)), result, r});
      o += r;
      left -= r;
      result += r;
    }
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.file_offset < b.file_offset; });
  std::vector<u8> record = {kRecordPieces, kRecordVersion};
  Blob(record, f->record.data(), f->record.size());
  Put(record, pieces.size());
  std::vector<StoredPiece> moved;
  std::vector<u8> stored;
  stored.reserve(f->stored.size());
  u64 end = 0;
  for (const Piece& p : pieces) {
    if (p.file_offset < end) return false;
    end = p.file_offset + p.length;
    Put(record, p.result_offset);
    Put(record, p.length);
    moved.push_back({p.file_offset, p.length});
    const auto run = f->stored.begin() + static_cast<std::ptrdiff_t>(p.result_offset);
    stored.insert(stored.end(), run, run + static_cast<std::ptrdiff_t>(p.length));
  }
  // The pieces tile the result by construction; running the record once
  // still proves it before the file is gone.
  std::vector<u8> made;
  if (moved.empty() || record.size() >= stored.size() ||
      !RebuildStream(f->content, record.data(), record.size(), stored.size(), &made, cancel) ||
      made != stored) {
    return false;
  }
  f->offset = moved[0].offset;
  f->pieces = std::move(moved);
  f->stored = std::move(stored);
  f->record = std::move(record);
  return true;
}

// The folders of the cabinet stream described by one directory entry, or
// nothing when the entry is no usable cabinet stream.
void EntryStreams(const Sectors& s, const u8* entry, u64 length, u64 min_content,
                  const std::atomic<bool>* cancel, std::vector<DeflateStream>* candidates) {
  const u64 size = u64{Le32(entry + 120)} | u64{Le32(entry + 124)} << 32;
  std::vector<u32> chain;
  if (entry[66] != kStreamObject || size < kMinCabinetStream || size > kMaxRecordBytes ||
      size > length || !s.Chain(Le32(entry + 116), &chain) ||
      chain.size() != (size + s.size - 1) >> s.shift ||
      std::memcmp(s.At(chain[0]), "MSCF", 4) != 0) {
    return;
  }
  std::vector<u8> joined;
  joined.reserve(size);
  for (const u32 n : chain) {
    const u64 take = std::min(s.size, size - joined.size());
    joined.insert(joined.end(), s.At(n), s.At(n) + take);
  }
  std::vector<DeflateStream> found;
  if (!CabAt(joined.data(), joined.size(), 0, min_content, &found, cancel)) return;
  for (DeflateStream& f : found) {
    if (MoveOntoFile(s, chain, &f, cancel)) candidates->push_back(std::move(f));
  }
}

}  // namespace

bool CompoundCabStreams(const u8* buffer, u64 length, u64 min_content,
                        std::vector<DeflateStream>* out, const std::atomic<bool>* cancel) {
  if (length < kHeaderBytes || std::memcmp(buffer, kCompoundSignature, 8) != 0 ||
      Le16(buffer + 28) != 0xFFFE) {
    return false;
  }
  Sectors s;
  s.buffer = buffer;
  const u32 major = Le16(buffer + 26);
  s.shift = Le16(buffer + 30);
  if (!((major == 3 && s.shift == 9) || (major == 4 && s.shift == 12))) return false;
  s.size = u64{1} << s.shift;
  s.count = length >> s.shift;
  std::vector<u32> directory;
  if (!ReadFat(buffer, &s) || !s.Chain(Le32(buffer + 48), &directory)) return false;
  std::vector<DeflateStream> candidates;
  for (const u32 n : directory) {
    if (CancelSet(cancel)) return false;
    for (u64 e = 0; e < s.size / kDirectoryEntry; ++e) {
      EntryStreams(s, s.At(n) + e * kDirectoryEntry, length, min_content, cancel, &candidates);
    }
  }
  if (CancelSet(cancel)) return false;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DeflateStream& a, const DeflateStream& b) { return a.offset < b.offset; });
  const std::size_t before = out->size();
  u64 end = 0;
  for (DeflateStream& f : candidates) {
    if (f.offset < end) continue;
    end = f.pieces.back().offset + f.pieces.back().length;
    out->push_back(std::move(f));
  }
  return out->size() > before;
}

}  // namespace mkav
