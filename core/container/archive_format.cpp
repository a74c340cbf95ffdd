/*
 * Turns the lists of entries, recipes and streams into the archive's front tables and reads them
 * back, cross-checking the records on the way. WriteTables puts a short header, the three tables
 * and a CRC-32C into one buffer, in the field order that TablesParser reads. On the reading side
 * ParseTables judges the header, then either stops at packed tables or goes on to ParseTablesBody.
 * The block readers compare against the streams held in Parsed, so the tables have to be parsed
 * before ParseBlockRecords or ParseIndexBlocks is called; both pass their blocks through
 * AcceptBlock. A failed parse sets the error message, returns false and may leave Parsed partly
 * filled.
 */
#include "core/container/archive_format.h"

#include <algorithm>
#include <cstring>

#include "core/codec/codec.h"
#include "core/common/crc32c.h"
#include "core/common/leb128.h"
#include "core/common/saturating.h"
#include "core/container/archive_reader.h"
#include "core/container/member_names.h"
#include "core/container/tiers.h"
#include "core/filters/filter_ids.h"

namespace mkav {

namespace {

// Bits of an entry's flags byte.
enum EntryFlag : u8 {
  kFlagFolder = 1,
  kFlagDuplicate = 2,
  kFlagPart = 4,
  kFlagRebuilt = 8,
  kFlagPermissions = 16,
  kFlagLink = 32,
};
// The sum of the flag bits above, 1 + 2 + 4 + 8 + 16 + 32. A new flag has to raise it, or
// ReadEntry will refuse the entries that carry the flag as coming from a newer version.
constexpr u8 kLastEntryFlags = 63;

// Kinds run from 0 to 5; ReadSegment takes a higher one for a newer format rather than for damage.
constexpr u8 kLastSegmentKind = 5;
constexpr u64 kMaxPermissions = 4095;
// The bytes an entry record of a file takes at the least that the table's
// room is reserved by: a flags byte, a name of a few letters, a time, a size
// and a class. Tables of smaller records grow as they are read.
constexpr u64 kEntryShare = 16;

// Returns false in every case, so that a check can set the message and leave its function in one
// statement.
bool Fail(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

// True for the filters whose streams list a stored size for each member. For the others the size
// of a stream is the plain sum of its members' entry sizes. PutStream and ReadStream both decide
// by this, so the two sides agree on whether the list is there.
bool HasFilteredSizes(u8 filter) { return filter == kFilterXlsx || filter == kFilterJpeg; }

// Least significant byte first: 0x01020304 is written as 04 03 02 01, whatever the byte order of
// the machine.
void PutU32(std::vector<u8>& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

void PutBytes(std::vector<u8>& out, const std::string& s) {
  PutLeb128(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// ---- Writing ----

u8 EntryFlags(const Entry& e) {
  u8 flags = 0;
  if (e.is_dir) flags |= kFlagFolder;
  if (e.duplicate_of != kNotDuplicate) flags |= kFlagDuplicate;
  if (e.part) flags |= kFlagPart;
  if (e.rebuilt) flags |= kFlagRebuilt;
  // Negative permissions mean that none were recorded; 0 is a real value and is written.
  if (e.permissions >= 0) flags |= kFlagPermissions;
  if (!e.link.empty()) flags |= kFlagLink;
  return flags;
}

void PutEntry(std::vector<u8>& out, const Entry& e) {
  const u8 flags = EntryFlags(e);
  out.push_back(flags);
  PutBytes(out, e.name);
  PutZigZag(out, e.mtime);
  // The mask keeps the value within the 4095 that ReadEntry accepts.
  if (flags & kFlagPermissions) PutLeb128(out, static_cast<u64>(e.permissions) & kMaxPermissions);
  if (flags & kFlagLink) {
    PutBytes(out, e.link);
    // A link's record ends with its target: it has no size, class or duplicate index, and the
    // reader skips those fields by the same flag.
    return;
  }
  if (e.is_dir) return;
  PutLeb128(out, e.size);
  out.push_back(e.file_class);
  if (flags & kFlagDuplicate) PutLeb128(out, e.duplicate_of);
}

// The fields depend on the kind, and the length comes last for all of them. ReadSegment has to
// follow any change made here, since nothing in a record tells how long it is.
void PutSegment(std::vector<u8>& out, const RecipeSegment& s) {
  const u8 kind = SegmentKind(s);
  out.push_back(kind);
  if (kind == 1) {
    PutLeb128(out, s.part);
    // Two settings share a byte: mem_level 8 and level 6 give 0x86. The next byte holds the window
    // bits with the zlib mark on top, so 15 with zlib gives 0x8F.
    out.push_back(static_cast<u8>(s.params.mem_level << 4 | s.params.level));
    out.push_back(static_cast<u8>((s.params.zlib ? 0x80 : 0) | s.params.window_bits));
  } else if (kind == 2 || kind == 4) {
    PutLeb128(out, s.part);
    PutLeb128(out, s.base_length);
  } else if (kind == 5) {
    PutLeb128(out, s.parts.size());
    for (u32 p : s.parts) PutLeb128(out, p);
    PutLeb128(out, s.base_length);
  }
  PutLeb128(out, s.length);
}

void PutRecipe(std::vector<u8>& out, const Recipe& r) {
  PutLeb128(out, r.entry);
  PutLeb128(out, r.base);
  PutU32(out, r.crc);
  PutLeb128(out, r.segments.size());
  for (const RecipeSegment& s : r.segments) PutSegment(out, s);
}

void PutStream(std::vector<u8>& out, const StreamReport& s) {
  out.push_back(s.file_class);
  out.push_back(s.filter);
  PutLeb128(out, s.members.size());
  for (u32 m : s.members) PutLeb128(out, m);
  if (!HasFilteredSizes(s.filter)) return;
  // The sizes follow the whole member list instead of alternating with it, so a reader knows the
  // members before it meets the first size. There must be one filtered size for each member.
  for (std::size_t i = 0; i < s.members.size(); ++i) PutLeb128(out, s.filtered_sizes[i]);
}

// ---- Reading the tables ----

// One pass over the three tables, with the bookkeeping their cross-checks
// need. Vectors grow only as records are actually read, so a count read from
// the archive never sizes an allocation by itself.
class TablesParser {
 public:
  TablesParser(Reader& reader, u64 bound, u64 memory, u64 block, Parsed* out,
               std::string* error)
      : r_(reader), bound_(bound), memory_(memory), block_(block), out_(*out), error_(error) {}

  // The order is that of the tables in the archive and also one of need: recipes and streams refer
  // to entries by index and use their sizes. The first failure stops the rest, so its message is
  // the one reported.
  bool Run() { return Entries() && Recipes() && Streams() && EveryFileStored(); }

 private:
  bool Truncated() { return Fail(error_, kTruncatedArchive); }
  bool BadRecipe() { return Fail(error_, kBadRecipe); }

  bool Entries();
  bool EntriesFit(u64 count);
  bool ReadEntry(bool* parts_begun);
  bool ReadFileFields(u8 flags, Entry* e);
  bool Recipes();
  bool ReadRecipe();
  bool ReadSegment(bool* producer_seen, u64* file_left, u64* base_left, RecipeSegment* s);
  bool ReadPart(u32* part);
  bool ReadJoinedParts(RecipeSegment* s);
  bool Streams();
  bool ReadStream();
  bool ReadFilteredSizes(StreamReport* s);
  bool EveryFileStored();

  Reader& r_;
  // The upper limit for the counts of entries, streams and segments of a recipe; a larger count is
  // reported as a truncated archive.
  const u64 bound_;
  const u64 memory_;  // the limit the user gave; 0: none
  const u64 block_;   // what a block needs beside the entries, when known
  Parsed& out_;
  std::string* error_;
  std::vector<u8> part_used_;   // per entry: used as a base or segment part
  std::vector<u8> has_recipe_;  // per entry
  std::vector<u8> in_stream_;   // per entry
};

// Under a limit the user gave, what the entries will hold (FilesHeld) is
// counted from the table before any of them is held: a second reader walks
// their names and lengths. Damage it meets is left to the parse to report.
bool TablesParser::EntriesFit(u64 count) {
  if (!MemoryGiven(memory_)) return true;
  // A reader of its own on the same source, so that r_ stays at the first entry for the real
  // parse.
  Reader m(*r_.source);
  m.SkipTo(r_.Position());
  FilesHeldCount held;
  std::string name;
  for (u64 i = 0; i < count && m.ok; ++i) {
    const u8 flags = m.U8();
    const u64 name_length = m.Leb128();
    // Checked before the name is read, so a damaged length cannot ask for more bytes than are
    // left.
    if (!m.ok || name_length > m.Left()) break;
    name.clear();
    m.Bytes(name_length, &name);
    m.Leb128();  // the time
    if (flags & kFlagPermissions) m.Leb128();
    u64 link = 0;
    if (flags & kFlagLink) {
      link = m.Leb128();
      if (!m.ok || link > m.Left()) break;
      m.Skip(link);
    } else if (!(flags & kFlagFolder)) {
      m.Leb128();  // the size
      m.U8();      // the class
      if (flags & kFlagDuplicate) m.Leb128();
    }
    held.Add(name, flags & kFlagFolder, link);
  }
  // After an early stop this judges just the entries counted so far; if they fit, ReadEntry runs
  // into the same damage and names it.
  if (held.held() <= memory_) return true;
  return Fail(error_,
              FilesOutOfMemory(true, count, SaturatingAdd(held.held(), block_), memory_));
}

bool TablesParser::Entries() {
  const u64 count = r_.Leb128();
  if (!r_.ok || count > bound_) return Truncated();
  if (!EntriesFit(count)) return false;
  // Room for the entries the bytes left can hold, each at least its own
  // share of them: no growth leaves a large table twice in memory on its
  // way, and no count read alone sizes the table.
  out_.entries.reserve(std::min(count, r_.Left() / kEntryShare));
  bool parts_begun = false;
  for (u64 i = 0; i < count; ++i) {
    if (!ReadEntry(&parts_begun)) return false;
  }
  // Sized once all entries are in, so that each index checked against the entries also fits these
  // three.
  part_used_.assign(out_.entries.size(), 0);
  has_recipe_.assign(out_.entries.size(), 0);
  in_stream_.assign(out_.entries.size(), 0);
  return true;
}

// Tells which flags may stand together. A link excludes folder, duplicate, part and rebuilt; a
// part excludes folder and rebuilt; a rebuilt file is neither a folder nor a duplicate. A part may
// be a duplicate, and permissions go with any of them.
bool FlagsConsistent(u8 flags) {
  if ((flags & kFlagLink) && (flags & (kFlagFolder | kFlagDuplicate | kFlagPart | kFlagRebuilt))) {
    return false;
  }
  if ((flags & kFlagPart) && (flags & (kFlagFolder | kFlagRebuilt))) return false;
  if ((flags & kFlagRebuilt) && (flags & (kFlagFolder | kFlagDuplicate))) return false;
  return true;
}

// Reads one record in the order PutEntry wrote it and appends it only when the whole record has
// passed. While it is being read, the size of out_.entries is therefore the record's own index,
// which the duplicate check in ReadFileFields relies on.
bool TablesParser::ReadEntry(bool* parts_begun) {
  const u8 flags = r_.U8();
  if (!r_.ok) return Truncated();
  // Tested before the combinations, so that an unknown bit is reported as a newer version and not
  // as bad flags.
  if (flags > kLastEntryFlags) return Fail(error_, kNewerVersion);
  // Part entries come last.
  if (!FlagsConsistent(flags) || (*parts_begun && !(flags & kFlagPart))) {
    return Fail(error_, kBadEntryFlags);
  }
  *parts_begun = *parts_begun || (flags & kFlagPart);
  Entry e;
  e.is_dir = flags & kFlagFolder;
  e.part = flags & kFlagPart;
  e.rebuilt = flags & kFlagRebuilt;
  const u64 name_length = r_.Leb128();
  if (!r_.ok || name_length > r_.Left()) return Truncated();
  r_.Bytes(name_length, &e.name);
  if (!r_.ok) return Truncated();
  if (!SafeArchiveName(e.name)) return Fail(error_, kUnsafeName + e.name);
  e.mtime = UnZigZag(r_.Leb128());
  if (!r_.ok) return Truncated();
  if (flags & kFlagPermissions) {
    const u64 permissions = r_.Leb128();
    if (!r_.ok) return Truncated();
    if (permissions > kMaxPermissions) return Fail(error_, kBadPermissions);
    e.permissions = static_cast<i32>(permissions);
  }
  if (flags & kFlagLink) {
    const u64 length = r_.Leb128();
    // An empty target is refused because an empty `link` is what marks an entry as no link, here
    // and in EveryFileStored.
    if (!r_.ok || length == 0 || length > kMaxLinkTarget || length > r_.Left()) {
      return Fail(error_, kBadLink);
    }
    r_.Bytes(length, &e.link);
    if (!r_.ok) return Fail(error_, kBadLink);
  } else if (!e.is_dir && !ReadFileFields(flags, &e)) {
    return false;
  }
  out_.entries.push_back(std::move(e));
  return true;
}

bool TablesParser::ReadFileFields(u8 flags, Entry* e) {
  e->size = r_.Leb128();
  e->file_class = r_.U8();
  if (!r_.ok) return Truncated();
  // The total only informs listings and progress; saturate rather than wrap.
  if (!e->part) out_.total_size += std::min(e->size, kAllOnes - out_.total_size);
  if (!(flags & kFlagDuplicate)) return true;
  const u64 original = r_.Leb128();
  if (!r_.ok) return Truncated();
  const std::vector<Entry>& entries = out_.entries;
  // The original has to be an earlier entry: this one is not in the list yet, so its own index is
  // refused as well. It may not be a duplicate itself, so one step always leads to the content and
  // no chain or loop can form. The sizes must match and not be zero.
  if (original >= entries.size() || entries[original].is_dir ||
      entries[original].duplicate_of != kNotDuplicate || entries[original].size != e->size ||
      e->size == 0) {
    return Fail(error_, kBadDuplicate);
  }
  e->duplicate_of = static_cast<u32>(original);
  return true;
}

// Reads the recipes, then checks the entries from the other side: a rebuilt file without a recipe
// or a part that no recipe uses is an error. ReadRecipe and ReadPart refuse a second use, so each
// rebuilt file has exactly one recipe and each part serves exactly once.
bool TablesParser::Recipes() {
  const u64 count = r_.Leb128();
  if (!r_.ok || count > out_.entries.size()) return Truncated();
  for (u64 i = 0; i < count; ++i) {
    if (!ReadRecipe()) return false;
  }
  for (std::size_t i = 0; i < out_.entries.size(); ++i) {
    const Entry& e = out_.entries[i];
    if ((e.rebuilt && !has_recipe_[i]) || (e.part && !part_used_[i])) return BadRecipe();
  }
  return true;
}

// Reads one recipe and checks that its segments cover the file and use up the base exactly. For a
// file of 1,000 bytes and a base of 300, a kind 0 segment of 200 leaves 800 and 100, a kind 1
// segment of 700 leaves 100 and 100, and a kind 0 segment of 100 leaves 0 and 0.
bool TablesParser::ReadRecipe() {
  Recipe recipe;
  const u64 entry = r_.Leb128();
  const u64 base = r_.Leb128();
  recipe.crc = r_.U32();
  const u64 segments = r_.Leb128();
  if (!r_.ok || segments > bound_) return Truncated();
  const std::vector<Entry>& entries = out_.entries;
  if (entry >= entries.size() || !entries[entry].rebuilt || has_recipe_[entry]) return BadRecipe();
  if (base >= entries.size() || !entries[base].part || part_used_[base]) return BadRecipe();
  has_recipe_[entry] = 1;
  // Marked before the segments are read, so that none of them can name the base as its part.
  part_used_[base] = 1;
  recipe.entry = static_cast<u32>(entry);
  recipe.base = static_cast<u32>(base);
  u64 file_left = entries[entry].size;
  u64 base_left = entries[base].size;
  // Lives as long as one recipe: a kind 3 segment cannot continue something from the recipe
  // before.
  bool producer_seen = false;
  for (u64 k = 0; k < segments; ++k) {
    RecipeSegment s;
    if (!ReadSegment(&producer_seen, &file_left, &base_left, &s)) return false;
    recipe.segments.push_back(std::move(s));
  }
  if (file_left != 0 || base_left != 0) return BadRecipe();
  out_.recipes.push_back(std::move(recipe));
  return true;
}

// Reads one segment and takes its lengths off what remains of the file and of the base. The length
// always comes off the file; kind 0 takes the same length off the base, kinds 2, 4 and 5 take
// their separate `base_length`, and kinds 1 and 3 leave the base alone.
bool TablesParser::ReadSegment(bool* producer_seen, u64* file_left, u64* base_left,
                               RecipeSegment* s) {
  const u8 kind = r_.U8();
  if (!r_.ok) return Truncated();
  if (kind > kLastSegmentKind) return Fail(error_, kNewerVersion);
  // Kind 3 continues the output of an earlier part-carrying segment.
  if (kind == 3 && !*producer_seen) return BadRecipe();
  if (kind != 0 && kind != 3) *producer_seen = true;
  s->continued = kind == 3;
  s->from_part = kind != 0 && kind != 3;
  s->preflate = kind == 2;
  s->rebuild = kind == 4 || kind == 5;
  if (kind == 1) {
    if (!ReadPart(&s->part)) return false;
    const u8 levels = r_.U8();
    const u8 window = r_.U8();
    if (!r_.ok) return Truncated();
    // Undoes the packing of PutSegment: 0x86 gives level 6 and mem_level 8. Four bits can hold 0
    // to 15, so the ranges are checked below.
    s->params.level = levels & 15;
    s->params.mem_level = levels >> 4;
    s->params.window_bits = window & 0x7F;
    s->params.zlib = window & 0x80;
    if (s->params.level < 1 || s->params.level > 9 || s->params.mem_level < 1 ||
        s->params.mem_level > 9 || s->params.window_bits < 8 || s->params.window_bits > 15) {
      return BadRecipe();
    }
  } else if (kind == 2 || kind == 4) {
    if (!ReadPart(&s->part)) return false;
  } else if (kind == 5) {
    if (!ReadJoinedParts(s)) return false;
  }
  if (kind == 2 || kind == 4 || kind == 5) {
    s->base_length = r_.Leb128();
    if (!r_.ok) return Truncated();
    // Compared before the subtraction, which would otherwise wrap below zero and let later
    // segments pass.
    if (s->base_length > *base_left) return BadRecipe();
    *base_left -= s->base_length;
  }
  s->length = r_.Leb128();
  if (!r_.ok) return Truncated();
  // Each segment yields at least one byte, so a recipe cannot hold more segments than its file has
  // bytes.
  if (s->length == 0 || s->length > *file_left) return BadRecipe();
  *file_left -= s->length;
  if (kind == 0) {
    if (s->length > *base_left) return BadRecipe();
    *base_left -= s->length;
  }
  return true;
}

// Reads the index of a part entry and claims it in part_used_, the same marks the bases use. A
// part named twice, within a recipe or across recipes, is refused.
bool TablesParser::ReadPart(u32* part) {
  const u64 p = r_.Leb128();
  if (!r_.ok) return Truncated();
  if (p >= out_.entries.size() || !out_.entries[p].part || part_used_[p]) return BadRecipe();
  part_used_[p] = 1;
  *part = static_cast<u32>(p);
  return true;
}

bool TablesParser::ReadJoinedParts(RecipeSegment* s) {
  const u64 count = r_.Leb128();
  if (!r_.ok) return Truncated();
  // A single part is not a join, and as no part may repeat, there can be no more of them than
  // entries.
  if (count < 2 || count > out_.entries.size()) return BadRecipe();
  u64 joined = 0;
  for (u64 i = 0; i < count; ++i) {
    u32 p = 0;
    if (!ReadPart(&p)) return false;
    const u64 size = out_.entries[p].size;
    // `joined` never exceeds the limit, so the subtraction cannot wrap, while adding the size
    // first could.
    if (size > kMaxJoinedParts - joined) return BadRecipe();
    joined += size;
    s->parts.push_back(p);
  }
  // `part` holds the first of the joined parts, so it names a valid part entry for this kind too.
  s->part = s->parts.front();
  return true;
}

bool TablesParser::Streams() {
  const u64 count = r_.Leb128();
  if (!r_.ok || count > bound_) return Truncated();
  for (u64 i = 0; i < count; ++i) {
    if (!ReadStream()) return false;
  }
  return true;
}

// Reads one stream and works out its size, which the archive does not store. AcceptBlock later
// measures the blocks against that size.
bool TablesParser::ReadStream() {
  StreamReport s;
  s.file_class = r_.U8();
  s.filter = r_.U8();
  if (!r_.ok) return Truncated();
  if (s.filter > kLastFilterId) return Fail(error_, kNewerVersion);
  const u64 members = r_.Leb128();
  if (!r_.ok || members > out_.entries.size()) return Truncated();
  for (u64 k = 0; k < members; ++k) {
    const u64 m = r_.Leb128();
    if (!r_.ok) return Truncated();
    if (m >= out_.entries.size()) return Fail(error_, kBadStreamTable);
    const Entry& e = out_.entries[m];
    // Members are entries with bytes of their own to store. Folders and empty files have none, a
    // duplicate takes its content from its original and a rebuilt file from its recipe; an entry
    // already in a stream is refused too.
    if (e.is_dir || e.size == 0 || e.duplicate_of != kNotDuplicate || e.rebuilt || in_stream_[m]) {
      return Fail(error_, kBadStreamTable);
    }
    in_stream_[m] = 1;
    s.members.push_back(static_cast<u32>(m));
    if (!HasFilteredSizes(s.filter)) {
      // A wrapped sum would let blocks appear to cover the stream.
      if (e.size > kAllOnes - s.size) return Fail(error_, kBadStreamTable);
      s.size += e.size;
    }
  }
  // The filtered sizes come after all members, and for these filters they alone make up the
  // stream's size.
  if (HasFilteredSizes(s.filter) && !ReadFilteredSizes(&s)) return false;
  out_.streams.push_back(std::move(s));
  return true;
}

bool TablesParser::ReadFilteredSizes(StreamReport* s) {
  for (u32 m : s->members) {
    const u64 stored = r_.Leb128();
    if (!r_.ok) return Truncated();
    // Bounds the stored size by the entry's own size, then makes sure that the sum stays within 64
    // bits.
    if (!FilteredSizeFits(stored, out_.entries[m].size) || stored > kAllOnes - s->size) {
      return Fail(error_, kBadStreamTable);
    }
    s->filtered_sizes.push_back(stored);
    s->size += stored;
  }
  return true;
}

// The counterpart of the member checks in ReadStream: what may be a member must be one. Parts are
// not excepted, since a rebuilt file gets its bytes from them.
bool TablesParser::EveryFileStored() {
  for (std::size_t i = 0; i < out_.entries.size(); ++i) {
    const Entry& e = out_.entries[i];
    if (!e.is_dir && e.link.empty() && e.size != 0 && e.duplicate_of == kNotDuplicate &&
        !e.rebuilt && !in_stream_[i]) {
      return Fail(error_, kFileInNoStream);
    }
  }
  return true;
}

// ---- Reading the block records ----

// Checks one block against the streams and appends it; `filled` holds each
// stream's raw bytes covered so far.
bool AcceptBlock(Parsed::Block b, std::vector<u64>& filled, Parsed* out, std::string* error) {
  const Codec* decoder = DecoderFor(b.codec);
  // Looked up first because the size check below asks the decoder, and because an unknown codec is
  // not the same as a damaged table.
  if (decoder == nullptr) return Fail(error, kNewerVersion);
  // The codec of packed tables may not code stream data, and stream numbers may not go down. The
  // kMaxBlockRaw limit is waived for decoders that report no maximum of their own. `filled` never
  // passes the stream's size, so the last subtraction cannot wrap.
  if (b.codec == kCodecTables || b.stream >= out->streams.size() ||
      (!out->blocks.empty() && b.stream < out->blocks.back().stream) ||
      (decoder->MaxBlock() != kAllOnes && b.size > kMaxBlockRaw) ||
      b.size > out->streams[b.stream].size - filled[b.stream]) {
    return Fail(error, kBadBlockTable);
  }
  // Offsets are not read but follow from the order: blocks of 100 and 50 bytes in one stream get
  // the offsets 0 and 100.
  b.offset = filled[b.stream];
  filled[b.stream] += b.size;
  out->blocks.push_back(b);
  return true;
}

// AcceptBlock keeps blocks from passing the end of a stream; this finds the ones that stop short.
// Together they prove that each stream is covered exactly.
bool BlocksAddUp(const std::vector<u64>& filled, const Parsed& parsed, std::string* error) {
  for (std::size_t s = 0; s < parsed.streams.size(); ++s) {
    if (filled[s] != parsed.streams[s].size) return Fail(error, kBlocksDoNotAddUp);
  }
  return true;
}

}  // namespace

const char* MissingCodecMessage(u8 id) {
  return id == 2 || id == 3 || id == 6 ? kTestVersion : kNewerVersion;
}

std::string BlockMessage(u64 k, u8 codec, const char* what) {
  return "block " + std::to_string(k) + " (" + CodecIdName(codec) + ") " + what;
}

// Allows four times the size plus 4096 bytes, and at least one byte. For a size of 10 the most is
// 4136: (40 + 3) / 4 = 10 still fits, while 4137 gives 11. Dividing instead of multiplying the
// size keeps a huge one from overflowing.
bool FilteredSizeFits(u64 stored, u64 size) {
  return stored > 4096 ? (stored - 4096 + 3) / 4 <= size : stored >= 1;
}

namespace {
// Packed tables unpack to at most (packed + kRatioSlack) x kPackedRatio bytes.
constexpr u64 kPackedRatio = 1024;
// In packed bytes, so even tiny packed tables may unpack to 1024 x 1024 bytes, 1 MiB.
constexpr u64 kRatioSlack = 1024;
}  // namespace

// The ratio is tested by dividing, rounded up: 1,048,577 raw bytes are 1025 units and need at
// least one packed byte.
bool PackedWithinBound(u64 raw, u64 packed) {
  return raw <= kMaxTablesRaw && (raw + kPackedRatio - 1) / kPackedRatio <= packed + kRatioSlack;
}

// The inverse of PackedWithinBound: the smallest packed size it accepts for these raw bytes. 2 MiB
// are 2048 units, which gives 1024; up to 1 MiB the result is 0. All ones means that no packed
// size would do.
u64 LeastPacked(u64 raw) {
  if (raw > kMaxTablesRaw) return kAllOnes;
  const u64 units = (raw + kPackedRatio - 1) / kPackedRatio;
  return units > kRatioSlack ? units - kRatioSlack : 0;
}

// The most bytes the tables take, each number at its longest LEB128: their
// room is taken at once, so that the tables of many files are not copied as
// they grow, each copy beside the last. What is not written is never
// touched.
u64 TablesBound(const std::vector<Entry>& entries, const std::vector<Recipe>& recipes,
                const std::vector<StreamReport>& streams) {
  constexpr u64 kNumber = 10;  // the longest LEB128 of a u64
  // Covers the seven header bytes, the three counts of at most ten bytes each and the CRC: 41
  // bytes at most.
  u64 bound = 64;
  // Six numbers outweigh the fixed fields of any entry, flags and class bytes included. A field
  // added to PutEntry, PutSegment or PutStream has to be counted here as well, or the buffer may
  // have to grow.
  for (const Entry& e : entries) bound += e.name.size() + e.link.size() + 6 * kNumber;
  for (const Recipe& r : recipes) {
    bound += 4 * kNumber;
    for (const RecipeSegment& g : r.segments) bound += (g.parts.size() + 4) * kNumber;
  }
  for (const StreamReport& s : streams) bound += (s.members.size() * 2 + 3) * kNumber;
  return bound;
}

// Estimates one entry's share of unpacked tables, following the branches of PutEntry. The time is
// taken at its longest and the index at a flat 8 bytes, so the result is not the exact record
// length.
u64 PlainEntryBytes(const Entry& e) {
  constexpr u64 kTime = kLeb128MaxBytes;
  // An entry's index, as a duplicate's or a stream member's, and a share of
  // its stream's class, filter and count.
  constexpr u64 kIndex = 8;
  u64 bytes = 1 + Leb128Length(e.name.size()) + e.name.size() + kTime;
  if (e.permissions >= 0) bytes += Leb128Length(static_cast<u64>(e.permissions) & kMaxPermissions);
  if (!e.link.empty()) return bytes + Leb128Length(e.link.size()) + e.link.size();
  return e.is_dir ? bytes : bytes + Leb128Length(e.size) + 1 + kIndex;
}

// Works from the entries alone, so it can be asked before there are streams; recipes add nothing
// to it.
u64 PlainTablesHeld(const std::vector<Entry>& entries) {
  u64 held = kHeaderSize + 4 * kLeb128MaxBytes + 4;
  for (const Entry& e : entries) held += PlainEntryBytes(e);
  return held;
}

std::vector<u8> WriteTables(const std::vector<Entry>& entries, const std::vector<Recipe>& recipes,
                            const std::vector<StreamReport>& streams, u8 tier) {
  std::vector<u8> out;
  out.reserve(TablesBound(entries, recipes, streams));
  // Assigning keeps the room reserved above, so the order of these two lines does not matter to
  // the bytes but the reserve must come before the tables.
  out.assign(kArchiveMagic, kArchiveMagic + 4);
  out.push_back(kFormatVersion);
  // The header's flags byte: 0 says that the tables follow unpacked.
  out.push_back(0);
  out.push_back(tier);
  PutLeb128(out, entries.size());
  for (const Entry& e : entries) PutEntry(out, e);
  PutLeb128(out, recipes.size());
  for (const Recipe& r : recipes) PutRecipe(out, r);
  PutLeb128(out, streams.size());
  for (const StreamReport& s : streams) PutStream(out, s);
  // The checksum is computed before its own four bytes are appended, so it covers everything from
  // the magic to the last stream.
  PutU32(out, Crc32c(out.data(), out.size()));
  return out;
}

// Checks the header in the order in which its answers make sense: the magic, then the version,
// then the flags, whose meaning depends on the version. For plain tables the reader is left just
// behind the streams, with the CRC still unread.
bool ParseTables(Reader& reader, u64 bound, Parsed* out, bool* packed, std::string* error,
                 u64 memory) {
  u8 magic[4];
  for (u8& b : magic) b = reader.U8();
  if (!reader.ok || std::memcmp(magic, kArchiveMagic, 4) != 0) return Fail(error, kNotAnArchive);
  const u8 version = reader.U8();
  if (!reader.ok) return Fail(error, kTruncatedArchive);
  if (version >= 6 && version <= 12) return Fail(error, kTestVersion);
  if (version != kFormatVersion) return Fail(error, kNewerVersion);
  const u8 flags = reader.U8();
  if (!reader.ok) return Fail(error, kTruncatedArchive);
  if (flags & ~kPackedTablesFlag) return Fail(error, kNewerVersion);
  out->tier = reader.U8();
  if (!reader.ok) return Fail(error, kTruncatedArchive);
  if (packed != nullptr) {
    *packed = flags & kPackedTablesFlag;
    // Packed tables end the work here with success: the tier is set, the tables are not, and the
    // reader stands behind the tier byte. With a null `packed` the flag is not reported and what
    // follows is read as plain tables.
    if (*packed) return true;
  }
  return ParseTablesBody(reader, bound, out, error, memory);
}

bool ParseTablesBody(Reader& reader, u64 bound, Parsed* out, std::string* error, u64 memory,
                     u64 block) {
  return TablesParser(reader, bound, memory, block, out, error).Run();
}

// The fields that a block record and an index row have in common. The codec byte is left to the
// callers because in the block records it may be the end marker instead.
bool ReadBlockFields(Reader& r, Parsed::Block* b) {
  b->stream = r.Leb128();
  b->size = r.Leb128();
  b->stored = r.Leb128();
  b->crc = r.U32();
  return r.ok;
}

// Walks the records from the first block on, noting where each payload lies and skipping it
// undecoded. The end marker is the one way to succeed; running out of bytes before it means a
// truncated archive.
bool ParseBlockRecords(Reader& reader, Parsed* out, std::string* error) {
  std::vector<u64> filled(out->streams.size());
  for (;;) {
    Parsed::Block b;
    b.codec = reader.U8();
    if (!reader.ok) return Fail(error, kTruncatedArchive);
    if (b.codec == kEndMarker) return BlocksAddUp(filled, *out, error);
    // `stored` is checked against the bytes left before it is added to the position, so the skip
    // stays inside the archive.
    if (!ReadBlockFields(reader, &b) || b.stored > reader.Left()) {
      return Fail(error, kTruncatedArchive);
    }
    b.file_offset = reader.Position();
    reader.SkipTo(b.file_offset + b.stored);
    if (!AcceptBlock(b, filled, out, error)) return false;
  }
}

// Reads the block list of the index, whose rows give each payload's offset outright. The stream
// checks are those of the block records; on top, payloads must lie in ascending order without
// overlap and end before the end marker.
bool ParseIndexBlocks(Reader& reader, u64 archive_size, u64 index_offset, Parsed* out,
                      std::string* error) {
  const u64 count = reader.Leb128();
  if (!reader.ok || count > archive_size || index_offset == 0) return Fail(error, kCopyDamaged);
  // The marker is the byte just before the index. The zero offset was refused above, so this
  // cannot wrap.
  const u64 end_marker = index_offset - 1;
  std::vector<u64> filled(out->streams.size());
  u64 previous_end = 0;
  for (u64 k = 0; k < count; ++k) {
    Parsed::Block b;
    b.codec = reader.U8();
    const bool read = ReadBlockFields(reader, &b);
    b.file_offset = reader.Leb128();
    if (!read || !reader.ok) return Fail(error, kCopyDamaged);
    if (!AcceptBlock(b, filled, out, error)) return false;
    // With an index at 1001 the marker is at 1000, and a payload of 300 bytes may start at 700 at
    // the latest. Testing `stored` first keeps the subtraction from wrapping.
    if (b.file_offset < previous_end || b.stored > end_marker ||
        b.file_offset > end_marker - b.stored) {
      return Fail(error, kCopyDamaged);
    }
    previous_end = b.file_offset + b.stored;
  }
  return BlocksAddUp(filled, *out, error);
}

}  // namespace mkav
