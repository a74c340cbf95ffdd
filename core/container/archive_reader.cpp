#include "core/container/archive_reader.h"

#include <algorithm>
#include <cstring>

#include "core/codec/codec.h"
#include "core/codec/codec_tables.h"
#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/common/saturating.h"
#include "core/container/archive_format.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"

namespace mkav {

Reader::Reader(ArchiveSource& source) : source(&source), size(source.Size()), buffer(kWindow) {}

u8 Reader::Refill() {
  if (!ok) return 0;
  base += valid;
  index = 0;
  valid = 0;
  if (base >= size) {
    ok = false;
    return 0;
  }
  const u64 n = std::min(kWindow, size - base);
  if (!source->ReadAt(base, buffer.data(), n)) {
    ok = false;
    return 0;
  }
  valid = n;
  return buffer[index++];
}

u32 Reader::U32() {
  u32 v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<u32>(U8()) << (8 * i);
  return v;
}

u64 Reader::Leb128() {
  u64 value = 0;
  if (!ReadLeb128(
          [this](u8* byte) {
            *byte = U8();
            return ok;
          },
          &value)) {
    ok = false;
  }
  return value;
}

void Reader::Bytes(u64 n, std::string* out) {
  for (u64 i = 0; i < n && ok; ++i) out->push_back(static_cast<char>(U8()));
}

void Reader::SkipTo(u64 position) {
  base = position;
  index = 0;
  valid = 0;
}

void Reader::Skip(u64 n) {
  if (n <= valid - index) {
    index += n;
  } else {
    SkipTo(Position() + n);
  }
}

namespace {

constexpr u64 kCrcChunk = 1048576;

bool Fail(std::string* error, const char* message) {
  *error = message;
  return false;
}

u64 LoadLe(const u8* p, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
  return v;
}

// CRC-32C of n source bytes at `offset`, read a chunk at a time so that a
// long claimed range costs no more memory than one chunk.
bool SourceCrc(ArchiveSource& source, u64 offset, u64 n, u32* crc) {
  std::vector<u8> chunk(std::min(n, kCrcChunk));
  *crc = 0;
  for (u64 done = 0; done < n;) {
    const u64 k = std::min(n - done, kCrcChunk);
    if (!source.ReadAt(offset + done, chunk.data(), k)) return false;
    *crc = Crc32c(chunk.data(), k, *crc);
    done += k;
  }
  return true;
}

// Packed tables or a packed index, as read: where the packed bytes lie, how
// many of them the format's bound counts (PackedWithinBound) and the length
// they unpack to.
struct Packed {
  u8 codec = 0;
  u64 offset = 0;
  u64 length = 0;
  u64 counted = 0;
  u64 raw = 0;
};

// How an unpacking ended; kNoRoom with what it would need.
enum class Unpacked { kRead, kCannotRead, kDamaged, kNoRoom };

// What unpacking holds: the packed and the raw bytes and what the decoder
// holds beside them.
u64 UnpackingHeld(const Packed& p, const Codec& decoder) {
  const u64 beside =
      p.codec == kCodecTables ? tables::DecodeHeld(p.raw) : decoder.DecodeMemoryFor(p.raw);
  return SaturatingAdd(SaturatingAdd(p.raw, p.length), beside);
}

// Under a limit the user gave (`memory`), what extraction charges at most
// for a block of the records from `offset` on (PlanBlock, on one thread or
// several), read from the records alone, so that a refusal before the
// tables are read names a limit that holds a block beside them too. Stops
// quietly where the records cannot be read: the parse tells of that.
u64 LargestBlockCharge(ArchiveSource& source, u64 offset, u64 memory) {
  Reader r(source);
  r.SkipTo(offset);
  u64 largest = 0;
  for (;;) {
    Parsed::Block b;
    b.codec = r.U8();
    const Codec* decoder = DecoderFor(b.codec);
    if (!r.ok || b.codec == kEndMarker || decoder == nullptr) return largest;
    if (!ReadBlockFields(r, &b) || b.stored > r.Left()) return largest;
    b.file_offset = r.Position();
    bool unreadable = false;
    for (int threads : {1, 2}) {
      largest = std::max(largest,
                         PlanBlock(source, *decoder, b, threads, memory, &unreadable).memory);
    }
    r.SkipTo(b.file_offset + b.stored);
  }
}

// Why unpacking needs more than the limit: what it would hold, or its
// tables' entries would (then `entries`, their count, is not 0).
struct NoRoom {
  u64 needed = 0;
  u64 entries = 0;
};

// The entries of tables packed by the tables codec as far as their first
// bytes tell: how many they declare, and what they hold at least: kFileHeld
// each, and their names twice, which the tables' length bounds. None when
// those bytes do not tell.
NoRoom EntriesHeld(ArchiveSource& source, const Packed& p) {
  u8 head[tables::kPayloadCountsBytes];
  const u64 n = std::min<u64>(sizeof head, p.length);
  NoRoom held;
  if (!source.ReadAt(p.offset, head, n) || !tables::PayloadEntries(head, n, &held.entries)) {
    return {};
  }
  held.needed = SaturatingAdd(SaturatingMul(held.entries, kFileHeld), SaturatingMul(p.raw, 2));
  return held;
}

// Decodes the packed bytes into exactly `p.raw` bytes within the memory
// budget of `memory` (the limit the user gave, or 0). Without a limit,
// tables within the format's bound (PackedWithinBound) need only fit the
// budget, since the ratio keeps what a decoder holds beside them small.
// Tables packed past it (as 1.1.5 packed the tables of many long names) are
// read all the same, where the budget holds them and what their decoder
// holds: the budget, not the ratio, keeps an archive that claims large
// tables from taking more than the machine gives. Under a limit, all that
// unpacking holds is counted against it; when it does not fit, `*no_room`
// names what would, with the entries the tables declare and `block` bytes
// beside them (what their largest block needs, when it is known).
Unpacked Unpack(ArchiveSource& source, const Packed& p, const Codec& decoder, u64 memory,
                u64 block, std::vector<u8>* raw, NoRoom* no_room) {
  if (p.raw > kMaxTablesRaw) return Unpacked::kDamaged;
  const u64 budget = MemoryBudget(memory);
  const bool tables = p.codec == kCodecTables;
  const bool within = PackedWithinBound(p.raw, p.counted);
  u64 held_most = kAllOnes;  // what the tables decoder may hold beside the two
  if (!MemoryGiven(memory) && within) {
    if (p.raw > budget || p.length > budget) return Unpacked::kDamaged;
  } else {
    // Within the bound the ratio keeps what another decoder holds small; a
    // stored index is read straight into its place.
    const u64 both = p.codec == kCodecStore ? p.raw : SaturatingAdd(p.raw, p.length);
    const u64 needed = within && !tables ? both : UnpackingHeld(p, decoder);
    if (needed > budget) {
      if (tables) *no_room = EntriesHeld(source, p);
      no_room->needed = std::max(needed, SaturatingAdd(no_room->needed, block));
      return Unpacked::kNoRoom;
    }
    held_most = budget - both;
  }
  // A stored index is its own unpacked form: it is not held twice.
  if (p.codec == kCodecStore) {
    if (p.length != p.raw) return Unpacked::kDamaged;
    raw->resize(p.raw);
    return source.ReadAt(p.offset, raw->data(), p.raw) ? Unpacked::kRead : Unpacked::kCannotRead;
  }
  std::vector<u8> packed(p.length);
  if (!source.ReadAt(p.offset, packed.data(), p.length)) return Unpacked::kCannotRead;
  raw->resize(p.raw);
  const bool decoded =
      tables ? tables::Decode(packed.data(), p.length, raw->data(), p.raw, held_most)
             : decoder.Decode(packed.data(), p.length, raw->data(), p.raw, nullptr);
  return decoded ? Unpacked::kRead : Unpacked::kDamaged;
}

// "not enough memory to read the archive under -M<limit>: its tables and
// entries need about <n> MiB; give -M<n> or more", n rounded up; without a
// limit the advice of a block's message.
std::string TablesOutOfMemory(u64 needed, u64 limit) {
  const std::string n = std::to_string(WholeMiB(needed));
  if (!MemoryGiven(limit)) {
    return "not enough memory to read the archive: its tables and entries need about " + n +
           " MiB (close other programs, or read it on a computer with more memory)";
  }
  return "not enough memory to read the archive under -M" + std::to_string(WholeMiB(limit)) +
         ": its tables and entries need about " + n + " MiB; give -M" + n + " or more";
}

// The message of an unpacking that failed: `damaged` when the bytes are at
// fault, `cannot_read` when they could not be read, and under a limit the
// entries' own (FilesOutOfMemory) where their count is known.
bool FailUnpacking(Unpacked how, const NoRoom& no_room, u64 memory, const char* damaged,
                   const char* cannot_read, std::string* error) {
  if (how == Unpacked::kNoRoom) {
    *error = no_room.entries != 0 && MemoryGiven(memory)
                 ? FilesOutOfMemory(true, no_room.entries, no_room.needed, memory)
                 : TablesOutOfMemory(no_room.needed, memory);
    return false;
  }
  return Fail(error, how == Unpacked::kCannotRead ? cannot_read : damaged);
}

// The index at the archive's end, unpacked: the body and its place.
struct Index {
  std::vector<u8> body;
  u64 offset = 0;  // of the index record in the archive
};

// Reads and unpacks the index the trailer points to, within the memory
// budget of `memory` (the limit the user gave, or 0).
bool UnpackIndex(ArchiveSource& source, u64 memory, Index* index, std::string* error) {
  const u64 size = source.Size();
  u8 trailer[kTrailerSize];
  if (size < kTrailerSize || !source.ReadAt(size - kTrailerSize, trailer, kTrailerSize) ||
      std::memcmp(trailer + 12, kIndexMagic, 4) != 0) {
    return Fail(error, kNoCopy);
  }
  const u64 index_offset = LoadLe(trailer, 8);
  const u32 index_crc = static_cast<u32>(LoadLe(trailer + 8, 4));
  if (index_offset == 0 || index_offset >= size - kTrailerSize) return Fail(error, kCopyDamaged);
  const u64 index_length = size - kTrailerSize - index_offset;
  u32 crc = 0;
  if (!SourceCrc(source, index_offset, index_length, &crc)) return Fail(error, kCannotReadArchive);
  if (crc != index_crc) return Fail(error, kCopyDamaged);

  // Codec byte and unpacked length.
  u8 head[1 + kLeb128MaxBytes];
  const u64 head_length = std::min<u64>(sizeof head, index_length);
  if (!source.ReadAt(index_offset, head, head_length)) return Fail(error, kCannotReadArchive);
  u64 pos = 1;
  u64 unpacked = 0;
  if (!GetLeb128(head, head_length, &pos, &unpacked)) return Fail(error, kCopyDamaged);
  const Codec* decoder = DecoderFor(head[0]);
  if (decoder == nullptr) return Fail(error, MissingCodecMessage(head[0]));
  const Packed packed{head[0], index_offset + pos, index_length - pos, index_length, unpacked};
  NoRoom no_room;
  const Unpacked how = Unpack(source, packed, *decoder, memory, 0, &index->body, &no_room);
  if (how != Unpacked::kRead) {
    return FailUnpacking(how, no_room, memory, kCopyDamaged, kCannotReadArchive, error);
  }
  index->offset = index_offset;
  return true;
}

// What the index holds for the check of a sound front, read while the
// front's tables are still in their plain form: an index that repeats the
// front's header and tables byte for byte parses as the front did, so only
// its block list is kept, to be read against the front's streams. A large
// entry table is then never held twice, nor beside an unpacked index.
struct CopyCheck {
  enum State { kUnread, kRepeats, kOther };
  State state = kUnread;
  std::string error;      // kUnread: why the index could not be read
  std::vector<u8> list;   // kRepeats: the index's block list
  u64 index_offset = 0;   // kRepeats
};

// Whether `body` begins with the archive's header and then the front's
// plain tables: the `length` bytes at `tables`, or, when that is null, at
// `offset` in the source.
bool RepeatsFront(ArchiveSource& source, const u8* tables, u64 offset, u64 length,
                  const std::vector<u8>& body) {
  if (body.size() < kHeaderSize || body.size() - kHeaderSize < length) return false;
  u8 header[kHeaderSize];
  if (!source.ReadAt(0, header, kHeaderSize) ||
      std::memcmp(header, body.data(), kHeaderSize) != 0) {
    return false;
  }
  const u8* copy = body.data() + kHeaderSize;
  if (tables != nullptr) return std::memcmp(tables, copy, length) == 0;
  std::vector<u8> chunk(std::min(length, kCrcChunk));
  for (u64 done = 0; done < length;) {
    const u64 k = std::min(length - done, kCrcChunk);
    if (!source.ReadAt(offset + done, chunk.data(), k) ||
        std::memcmp(chunk.data(), copy + done, k) != 0) {
      return false;
    }
    done += k;
  }
  return true;
}

// Fills `check` from the index, given the front's plain tables as
// RepeatsFront takes them.
void ReadIndexAgainst(ArchiveSource& source, const u8* tables, u64 offset, u64 length,
                      u64 memory, CopyCheck* check) {
  Index index;
  if (!UnpackIndex(source, memory, &index, &check->error)) {
    check->state = CopyCheck::kUnread;
    return;
  }
  if (!RepeatsFront(source, tables, offset, length, index.body)) {
    check->state = CopyCheck::kOther;
    return;
  }
  // The front's CRC lies between the tables and the block list.
  const u64 list = std::min<u64>(kHeaderSize + length + 4, index.body.size());
  check->list.assign(index.body.begin() + static_cast<std::ptrdiff_t>(list), index.body.end());
  check->index_offset = index.offset;
  check->state = CopyCheck::kRepeats;
}

// The packed front after its header: codec id, LEB raw length, LEB packed
// length, the packed bytes and the CRC of everything from offset 0. With
// `check`, the index is read against the unpacked tables before they are
// parsed. Unpacking keeps within the memory budget of `memory` (the limit
// the user gave, or 0).
bool ReadPackedTables(ArchiveSource& source, Reader& r, u64 memory, Parsed* out,
                      CopyCheck* check, std::string* error) {
  const u8 codec = r.U8();
  const u64 raw_length = r.Leb128();
  const u64 packed_length = r.Leb128();
  if (!r.ok || packed_length > r.Left()) return Fail(error, kTruncatedArchive);
  const u64 packed_offset = r.Position();
  r.SkipTo(packed_offset + packed_length);
  const u32 stored_crc = r.U32();
  u32 crc = 0;
  if (!r.ok || !SourceCrc(source, 0, packed_offset + packed_length, &crc)) {
    return Fail(error, kTruncatedArchive);
  }
  if (crc != stored_crc) return Fail(error, kHeaderDamaged);
  const Codec* decoder = DecoderFor(codec);
  if (decoder == nullptr) return Fail(error, MissingCodecMessage(codec));
  const Packed packed{codec, packed_offset, packed_length, packed_length, raw_length};
  // Under a limit, what a block will need beside the entries is named with
  // them.
  const u64 block =
      MemoryGiven(memory) ? LargestBlockCharge(source, packed_offset + packed_length + 4, memory)
                          : 0;
  std::vector<u8> raw;
  NoRoom no_room;
  const Unpacked how = Unpack(source, packed, *decoder, memory, block, &raw, &no_room);
  if (how != Unpacked::kRead) {
    return FailUnpacking(how, no_room, memory, kHeaderDamaged, kTruncatedArchive, error);
  }
  if (check != nullptr) ReadIndexAgainst(source, raw.data(), 0, raw.size(), memory, check);
  // Tables packed well hold more entries than the archive has bytes: the
  // counts are bounded by the bytes the tables unpack to, as the copy's are.
  const u64 bound = std::max(r.size, raw_length);
  MemoryArchive tables(std::move(raw));
  Reader body(tables);
  if (!ParseTablesBody(body, bound, out, error, memory, block)) return false;
  if (!body.ok || body.Position() != tables.Size()) return Fail(error, kHeaderDamaged);
  return true;
}

// The plain front's CRC covers every byte from offset 0 up to it.
bool CheckPlainCrc(ArchiveSource& source, Reader& r, std::string* error) {
  const u64 crc_offset = r.Position();
  const u32 stored_crc = r.U32();
  u32 crc = 0;
  if (!r.ok || !SourceCrc(source, 0, crc_offset, &crc)) return Fail(error, kTruncatedArchive);
  return crc == stored_crc || Fail(error, kHeaderDamaged);
}

bool SameBlock(const Parsed::Block& a, const Parsed::Block& b) {
  return a.codec == b.codec && a.stream == b.stream && a.size == b.size && a.crc == b.crc &&
         a.file_offset == b.file_offset && a.stored == b.stored;
}

// The index, under the trailer's CRC, is what ties each block to its place.
bool BlocksAsIndexed(const std::vector<Parsed::Block>& front,
                     const std::vector<Parsed::Block>& index, std::string* error) {
  for (u64 k = 0; k < std::max(front.size(), index.size()); ++k) {
    if (k < front.size() && k < index.size() && SameBlock(front[k], index[k])) continue;
    *error = BlockMessage(k, (k < front.size() ? front : index)[k].codec, kNotAsIndexed);
    return false;
  }
  return true;
}

// Holds a front that parsed against the copy at the archive's end, as
// `check` found it.
bool CheckFrontAgainstCopy(ArchiveSource& source, CopyCheck& check, u64 memory, Parsed* out,
                           std::string* error) {
  Parsed copy;
  switch (check.state) {
    case CopyCheck::kUnread:
      out->copy_error = std::move(check.error);
      return true;
    case CopyCheck::kRepeats: {
      copy.streams = out->streams;
      MemoryArchive list(std::move(check.list));
      Reader r(list);
      if (!ParseIndexBlocks(r, source.Size(), check.index_offset, &copy, &out->copy_error)) {
        return true;
      }
      break;
    }
    case CopyCheck::kOther:
      if (!ParseCopy(source, &copy, &out->copy_error, memory)) return true;
      break;
  }
  out->copy_error.clear();
  return BlocksAsIndexed(out->blocks, copy.blocks, error);
}

// Records are written stream after stream, so those read before a cut
// leave no earlier stream short.
bool EarlierStreamsWhole(const Parsed& parsed) {
  if (parsed.blocks.empty()) return true;
  std::vector<u64> filled(parsed.blocks.back().stream);
  for (const Parsed::Block& b : parsed.blocks) {
    if (b.stream < filled.size()) filled[b.stream] += b.size;
  }
  for (u64 s = 0; s < filled.size(); ++s) {
    if (filled[s] != parsed.streams[s].size) return false;
  }
  return true;
}

// The front; with `check`, also what the index holds for its check.
bool ReadFront(ArchiveSource& source, u64 memory, Parsed* out, CopyCheck* check,
               std::string* error) {
  Reader r(source);
  bool packed = false;
  if (!ParseTables(r, r.size, out, &packed, error, memory)) return false;
  if (packed) {
    if (!ReadPackedTables(source, r, memory, out, check, error)) return false;
  } else {
    const u64 length = r.Position() - kHeaderSize;
    if (!CheckPlainCrc(source, r, error)) return false;
    if (check != nullptr) ReadIndexAgainst(source, nullptr, kHeaderSize, length, memory, check);
  }
  if (ParseBlockRecords(r, out, error)) return true;
  // Reading stopped where the archive cannot be read or ends: what came
  // before is sound as far as it goes.
  out->blocks_cut = *error == kTruncatedArchive && EarlierStreamsWhole(*out);
  return false;
}

bool NamesVersion(const std::string& message) {
  return message == kNewerVersion || message == kTestVersion;
}

}  // namespace

bool ParseFront(ArchiveSource& source, Parsed* out, std::string* error, u64 memory) {
  return ReadFront(source, memory, out, nullptr, error);
}

bool ParseCopy(ArchiveSource& source, Parsed* out, std::string* error, u64 memory) {
  Index index;
  if (!UnpackIndex(source, memory, &index, error)) return false;
  const u64 unpacked = index.body.size();
  const u64 index_offset = index.offset;
  MemoryArchive copy(std::move(index.body));
  Reader r(copy);
  if (!ParseTables(r, unpacked, out, nullptr, error, memory)) return false;
  r.SkipTo(r.Position() + 4);  // the front's CRC, not checked here
  if (!ParseIndexBlocks(r, source.Size(), index_offset, out, error)) return false;
  out->tables_from_copy = true;
  return true;
}

bool Parse(ArchiveSource& source, Parsed* out, std::string* error, u64 memory) {
  *out = Parsed{};
  std::string front_error;
  {
    CopyCheck check;
    if (ReadFront(source, memory, out, &check, &front_error)) {
      return CheckFrontAgainstCopy(source, check, memory, out, error);
    }
  }
  Parsed cut;
  if (out->blocks_cut) cut = std::move(*out);
  *out = Parsed{};
  std::string copy_error;
  if (ParseCopy(source, out, &copy_error, memory)) return true;
  if (cut.blocks_cut) {
    *out = std::move(cut);
    out->copy_error = copy_error;
  }
  // A sound archive of a newer version fails in both halves, so a version
  // message from the copy is believed; one from the front alone is not.
  if (NamesVersion(copy_error)) {
    *error = copy_error;
  } else if (front_error == kNewerVersion) {
    *error = kDamagedOrLater;
  } else {
    *error = front_error;
  }
  return false;
}

DecodeCost PlanBlock(ArchiveSource& source, const Codec& decoder, const Parsed::Block& b,
                     int threads, u64 memory, bool* unreadable) {
  // The context-mixing and math codecs size their decoders by the first
  // bytes of the payload; the others need none.
  u8 header[32] = {};
  const u64 n = std::min<u64>(b.stored, b.codec == kCodecMathcodec ? 32 : 2);
  *unreadable = false;
  if ((b.codec == kCodecKavcm || b.codec == kCodecMathcodec) && n > 0 &&
      !source.ReadAt(b.file_offset, header, n)) {
    *unreadable = true;
    std::fill(std::begin(header), std::end(header), u8{0});
  }
  return PlanDecode(decoder.DecodeMemory(header, n, b.size), b.size, b.stored,
                    decoder.MaxBlock() == kAllOnes, b.codec == kCodecStore, threads, memory);
}

std::string TierName(u8 tier) {
  if (tier < Tiers().size()) return Tiers()[tier].name;
  return tier == kExplicitCodecTier ? "explicit codec" : "a newer tier";
}

void ListBlocks(ArchiveSource& source, const Parsed& parsed, ArchiveInfo* info) {
  info->blocks.clear();
  u8 head[kBlockNameBytes];
  for (const Parsed::Block& b : parsed.blocks) {
    BlockReport report;
    report.stream = b.stream;
    report.offset = b.offset;
    report.size = b.size;
    report.stored = b.stored;
    report.codec_id = b.codec;
    report.crc = b.crc;
    report.file_offset = b.file_offset;
    const u64 n = std::min(b.stored, kBlockNameBytes);
    report.codec = source.ReadAt(b.file_offset, head, n) ? BlockCodecName(b.codec, head, n)
                                                         : CodecIdName(b.codec);
    std::string& stream_codec = info->streams[b.stream].codec;
    if (stream_codec.empty()) stream_codec = report.codec;
    info->blocks.push_back(std::move(report));
  }
}

bool List(ArchiveSource& source, ArchiveInfo* info, std::string* error) {
  Parsed parsed;
  if (!Parse(source, &parsed, error)) {
    if (!parsed.blocks_cut) return false;
    error->clear();
  }
  info->tables_from_copy = parsed.tables_from_copy;
  info->copy_error = std::move(parsed.copy_error);
  info->total_size = parsed.total_size;
  info->tier = TierName(parsed.tier);
  info->entries = std::move(parsed.entries);
  info->recipes = std::move(parsed.recipes);
  info->streams = std::move(parsed.streams);
  ListBlocks(source, parsed, info);
  return true;
}

u64 BlocksFound(const ArchiveInfo& info) {
  std::vector<u64> filled(info.streams.size());
  for (const BlockReport& b : info.blocks) {
    if (b.stream < filled.size()) filled[b.stream] += b.size;
  }
  for (u64 s = 0; s < filled.size(); ++s) {
    if (filled[s] != info.streams[s].size) return info.blocks.size();
  }
  return kAllOnes;
}

std::string BlocksNotFound(u64 found) {
  return "the blocks from block " + std::to_string(found) +
         " on cannot be found: the archive is damaged or cut short where their records begin";
}

}  // namespace mkav
