// Every reader of a native archive starts here: `Parse` turns an archive
// source into its tier, tables and block records, from the front of the
// archive or, when anything there is wrong, from the copy in the index at its
// end; `List` fills a listing from that without decoding any block.
#pragma once

#include <string>
#include <vector>

#include "core/container/archive_io.h"
#include "core/container/archive_records.h"
#include "core/container/tiers.h"

namespace mkav {

// A forward reader over an archive source through one 64 KiB window. Once a
// read fails `ok` stays false and every later read gives 0, so a caller may
// read several fields and test `ok` once.
struct Reader {
  static constexpr u64 kWindow = 65536;

  // `ok` true, `size` from source.Size(), an empty window.
  explicit Reader(ArchiveSource& source);

  // The next byte; refills the window through ReadAt when it is used up.
  u8 U8() { return ok && index < valid ? buffer[index++] : Refill(); }
  // A u32 stored little-endian.
  u32 U32();
  // An LEB128 number; a 10th byte with its top bit set clears `ok`.
  u64 Leb128();
  // Appends the next n bytes to `out`; the caller bounds n by Left().
  void Bytes(u64 n, std::string* out);

  // The archive offset of the next byte.
  u64 Position() const { return base + index; }
  // Bytes between the position and the end of the source.
  u64 Left() const { return Position() < size ? size - Position() : 0; }
  // Moves forward to `position`, emptying the window.
  void SkipTo(u64 position);
  // Moves n bytes forward, within the window where it holds them.
  void Skip(u64 n);

  bool ok = true;
  ArchiveSource* source;
  u64 size;
  std::vector<u8> buffer;  // the window, zero-filled when made
  u64 base = 0;            // archive offset of the window's first byte
  u64 index = 0;           // next byte within the window
  u64 valid = 0;           // bytes of the window that hold data

 private:
  u8 Refill();
};

// What Parse found. Streams carry file_class, filter, members, size and, for
// filters 12 and 13, filtered_sizes; their other members stay empty.
struct Parsed {
  struct Block {
    u8 codec = 0;
    u64 stream = 0;
    u64 offset = 0;       // within its stream: the raw lengths of its earlier blocks
    u64 size = 0;         // raw length
    u32 crc = 0;          // CRC-32C of the raw bytes
    u64 file_offset = 0;  // archive offset of the stored bytes
    u64 stored = 0;       // stored length
  };

  u8 tier = 0;
  std::vector<Entry> entries;
  std::vector<Recipe> recipes;
  std::vector<StreamReport> streams;
  std::vector<Block> blocks;  // archive order
  u64 total_size = 0;         // files that are not part entries
  bool tables_from_copy = false;
  // Tables read from the front: why the index copy could not be read (then
  // the blocks' places went unchecked); empty when it was read.
  std::string copy_error;
  // The front's tables were read, but its block records end early, where
  // the archive cannot be read or ends before them (a sealed chunk that
  // fails its check, a cut), and the index copy could not be read either:
  // `blocks` holds the records before that place, which leave every stream
  // before the last block's whole. The rest of the streams' bytes cannot be
  // found.
  bool blocks_cut = false;
};

// Reads the fields of a block record after its codec byte, which the front
// and the index share: stream, size, stored length and CRC (archive_format).
// False when the reader runs out.
bool ReadBlockFields(Reader& r, Parsed::Block* b);

// Reads the archive from its front and, when that fails, from the index copy
// (then `tables_from_copy` is set). When both fail the message is the copy's
// if it names a newer or test version, "the archive is damaged (or comes from
// a later Marvane KAV)" if only the front names a newer version, else the
// front's. A sound front is held against a readable copy: its block records
// must be the index's block list, since a record moved whole with its bytes
// passes every check of its own ("block k (codec) does not match the index at
// the archive's end"). On failure `out` holds nothing useful, unless
// `blocks_cut` is set: then it holds what the front gave (its tables and the
// blocks before the cut), for readers that go on with what can be read.
// Packed tables are unpacked within the memory budget of `memory`, the limit
// the user gave (0: none, MemoryBudget).
bool Parse(ArchiveSource& source, Parsed* out, std::string* error, u64 memory = 0);

// The two halves of Parse: the header, tables and block records at the front,
// and the copy of the header and the block list in the index. ParseFront
// sets `blocks_cut` when it fails only because the block records end early.
bool ParseFront(ArchiveSource& source, Parsed* out, std::string* error, u64 memory = 0);
bool ParseCopy(ArchiveSource& source, Parsed* out, std::string* error, u64 memory = 0);

// How extraction decodes block `b` and what it charges for it (PlanDecode
// with `threads` and `memory` as the extraction's), its decoder sized by the
// first bytes of its payload, which the context-mixing and math codecs need.
// `*unreadable` tells whether those bytes could not be read: the cost then
// comes from zeros.
DecodeCost PlanBlock(ArchiveSource& source, const Codec& decoder, const Parsed::Block& b,
                     int threads, u64 memory, bool* unreadable);

// The listing name of a header's tier byte: the tier's name, "explicit
// codec" for 255, "a newer tier" for any other value beyond the table.
std::string TierName(u8 tier);

// Fills `info->blocks` from `parsed`, the parse of `source`: each block's
// stream, offset, sizes, CRC, codec id, place in the archive and codec name
// (BlockCodecName of its first bytes, read from `source`; CodecIdName when
// they cannot be read), seconds 0; then names each of `info->streams` that
// has no codec yet after the codec of its first block.
void ListBlocks(ArchiveSource& source, const Parsed& parsed, ArchiveInfo* info);

// Parses the archive and fills `info`'s tier name, tables_from_copy,
// copy_error, total_size, entries, recipes, streams and blocks (ListBlocks).
// An archive whose block records end early (Parsed::blocks_cut) is listed
// with the blocks found (BlocksFound tells). The timing fields are left as
// they were.
bool List(ArchiveSource& source, ArchiveInfo* info, std::string* error);

// The number of blocks a listing found when the archive's block records end
// early (the blocks from that index on cannot be found); kAllOnes when the
// blocks of every stream were found.
u64 BlocksFound(const ArchiveInfo& info);

// What is said of the blocks that cannot be found when the records end
// early after `found` blocks: "the blocks from block 11 on cannot be found:
// the archive is damaged or cut short where their records begin".
std::string BlocksNotFound(u64 found);

}  // namespace mkav
