// The native archive's byte layout, shared by writer and reader: the header,
// the entry, recipe and stream tables, the block records and the index's
// block list, with every check a reader applies and the message each failed
// check gives. Reading goes through a `Reader` (archive_reader.h); how a
// reader falls back from the front tables to the index copy is Parse's.
//
// Layout: front (7-byte header, tables plain or packed, CRC), block records,
// end marker 0xFF, index (codec byte, LEB unpacked length, payload), 16-byte
// trailer (u64 LE index offset, u32 LE index CRC, "MKAT").
#pragma once

#include <string>
#include <vector>

#include "core/container/archive_records.h"

namespace mkav {

struct Parsed;
struct Reader;

constexpr char kArchiveMagic[] = "MKAV";  // the first 4 bytes
constexpr char kIndexMagic[] = "MKAT";    // the last 4 bytes
constexpr u8 kFormatVersion = 1;
constexpr u8 kPackedTablesFlag = 2;     // header flags: the front tables are packed
constexpr u8 kExplicitCodecTier = 255;  // header tier byte when a codec was named
constexpr u8 kEndMarker = 0xFF;         // where a block's codec id would follow
constexpr u64 kHeaderSize = 7;
constexpr u64 kTrailerSize = 16;
constexpr u64 kMaxBlockRaw = 1073741824;   // raw block length for bounded codecs
constexpr u64 kMaxTablesRaw = 4294967296;  // packed tables and index, unpacked
constexpr u64 kMaxLinkTarget = 4096;
constexpr u64 kMaxJoinedParts = 1073741824;  // a kind-5 segment's joined parts

inline constexpr char kNotAnArchive[] = "not a Marvane KAV archive";
inline constexpr char kTruncatedArchive[] = "truncated archive";
inline constexpr char kTestVersion[] =
    "the archive was made by a test version of Marvane KAV from before 1.1.1, which this "
    "version doesn't read: open it with the version that made it, and compress it again";
inline constexpr char kNewerVersion[] =
    "the archive was made by a newer version of Marvane KAV: update Marvane KAV to open it";
inline constexpr char kBadEntryFlags[] = "bad entry flags";
inline constexpr char kUnsafeName[] = "unsafe name in archive: ";  // followed by the name
inline constexpr char kBadPermissions[] = "bad entry permissions";
inline constexpr char kBadLink[] = "bad link entry";
inline constexpr char kBadDuplicate[] = "bad duplicate entry";
inline constexpr char kBadRecipe[] = "bad recipe";
inline constexpr char kBadStreamTable[] = "bad stream table";
inline constexpr char kFileInNoStream[] = "a file is in no stream";
inline constexpr char kBadBlockTable[] = "bad block table";
inline constexpr char kBlocksDoNotAddUp[] = "blocks do not add up to their stream";
inline constexpr char kHeaderDamaged[] = "the archive's header is damaged";
inline constexpr char kNoCopy[] = "no copy of the header";
inline constexpr char kCopyDamaged[] = "the copy of the header is damaged";
inline constexpr char kCannotReadArchive[] = "cannot read the archive";
inline constexpr char kDamagedOrLater[] =
    "the archive is damaged (or comes from a later Marvane KAV)";
inline constexpr char kNotAsIndexed[] = "does not match the index at the archive's end";

// The message for a packed-tables or index codec id without a decoder: the
// test-version message for the retired ids 2, 3 and 6, else the newer-version
// message.
const char* MissingCodecMessage(u8 id);

// The message about block k of codec id `codec`: "block " k " (" the codec's
// name ") " and `what`, e.g. "block 3 (zstd) checksum mismatch".
std::string BlockMessage(u64 k, u8 codec, const char* what);

// Whether a stored form of `stored` bytes may stand for a file of `size`
// bytes: at least one byte and at most four times the file plus 4096 bytes.
// Readers refuse any other, so writers store such a file unchanged instead.
bool FilteredSizeFits(u64 stored, u64 size);

// Whether packed tables of `packed` bytes may unpack to `raw` bytes: at most
// kMaxTablesRaw, and at most (packed + 1024) KiB. `packed` counts the front's
// packed bytes, or every byte of the index record (codec byte and length
// included). Writers pack the front and the index only within it, so that
// every reader of the format reads what they write; the reader takes
// tables packed past it (as 1.1.5 packed the tables of many long names)
// only where its memory budget holds them.
bool PackedWithinBound(u64 raw, u64 packed);

// The fewest packed bytes that keep `raw` bytes within the bound
// (PackedWithinBound); kAllOnes when none do.
u64 LeastPacked(u64 raw);

// The front in plain form: header (flags 0, the given tier byte: a tier's
// index, or kExplicitCodecTier), the three tables and their CRC-32C.
// Streams with filter 12 or 13 must carry one filtered size per member.
std::vector<u8> WriteTables(const std::vector<Entry>& entries, const std::vector<Recipe>& recipes,
                            const std::vector<StreamReport>& streams, u8 tier);

// At most the bytes of the front in plain form (WriteTables) for `entries`,
// each file in one stream, as the streams are not made yet: under a limit
// the user gives, compression holds them beside the files (FilesHeld).
// PlainEntryBytes is one entry's share.
u64 PlainTablesHeld(const std::vector<Entry>& entries);
u64 PlainEntryBytes(const Entry& e);

// Reads the header into `out->tier`, then the tables with ParseTablesBody.
// When `packed` is given it receives whether the flags mark packed tables,
// and then the call stops after the header; without it the plain tables are
// read whatever the flags say.
bool ParseTables(Reader& reader, u64 bound, Parsed* out, bool* packed, std::string* error,
                 u64 memory = 0);

// Reads the entry, recipe and stream tables into `out` (entries, recipes,
// streams, total_size), checking every field. `bound` caps the entry, segment
// and stream counts: the archive's size for a plain front, the unpacked
// length for packed tables and the index copy. Under a limit the user gave
// (`memory`, 0 for none), entries that would hold more (FilesHeld) are
// refused before they are read: FilesOutOfMemory, naming them with `block`
// bytes beside them (what their largest block needs, when it is known).
bool ParseTablesBody(Reader& reader, u64 bound, Parsed* out, std::string* error,
                     u64 memory = 0, u64 block = 0);

// Reads the block records that follow the front, up to and including the end
// marker, skipping the stored bytes; appends to `out->blocks` with each
// block's offset within its stream and the archive offset of its stored bytes.
// Needs the streams of `out`.
bool ParseBlockRecords(Reader& reader, Parsed* out, std::string* error);

// Reads the index's block count and block list, with the checks of the block
// records plus: the count is at most `archive_size`, and the stored ranges
// ascend without overlap and end before the end marker at `index_offset` - 1.
bool ParseIndexBlocks(Reader& reader, u64 archive_size, u64 index_offset, Parsed* out,
                      std::string* error);

}  // namespace mkav
