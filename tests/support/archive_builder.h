// An archive assembler for tests: writes the front (plain, or packed with a
// named codec), the block records, the end marker, the index and the trailer
// from given tables and blocks. Blocks are coded with a named codec, or carry
// hand-made stored bytes, ids, lengths and CRCs, so that tests can build sound
// archives and archives damaged in one chosen field. Uses no test framework,
// so that the fuzz seed maker can build it too.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/container/archive_format.h"
#include "core/container/archive_records.h"

namespace kavtest {

using Bytes = std::vector<mkav::u8>;

struct BlockPlan {
  std::string codec = "store";  // stored bytes: MakeCodec(codec)->Encode(raw)
  mkav::u64 stream = 0;
  Bytes raw;
  // Hand-made blocks: each field that is set replaces what `raw` would give.
  std::optional<Bytes> stored;
  std::optional<mkav::u8> codec_id;
  std::optional<mkav::u64> raw_length;
  std::optional<mkav::u32> crc;
  bool padded_length = false;  // stored length in the 9-byte patchable form
};

struct ArchivePlan {
  std::vector<mkav::Entry> entries;
  std::vector<mkav::Recipe> recipes;
  std::vector<mkav::StreamReport> streams;
  std::vector<BlockPlan> blocks;
  mkav::u8 tier = mkav::kExplicitCodecTier;
  mkav::u8 version = mkav::kFormatVersion;  // in the front and in the copy
  mkav::u8 extra_flags = 0;                 // OR-ed into the flags byte of both
  // When set, these bytes stand for the three tables, in the front and in the
  // copy, instead of those written from entries, recipes and streams.
  std::optional<Bytes> tables;
  std::string tables_codec;           // empty: plain front; else packed with it
  std::string index_codec = "store";  // "store" (id 0) or a codec name
};

struct BuiltArchive {
  Bytes bytes;
  mkav::u64 front_size = 0;               // header, tables and their CRC
  std::vector<mkav::u64> stored_offsets;  // per block
  mkav::u64 index_offset = 0;             // just after the end marker
};

// Throws std::invalid_argument for a codec name that makes no codec or a
// block that its codec fails to encode.
BuiltArchive BuildArchive(const ArchivePlan& plan);

// Files in order, each non-empty one a member of the only stream, whose bytes
// are cut into blocks of `block_size` (above 0) coded with `codec`. Empty
// files are in no stream.
ArchivePlan SimpleArchive(const std::vector<std::pair<std::string, Bytes>>& files,
                          const std::string& codec = "store", mkav::u64 block_size = 1 << 20);

// A sound native archive with its block records i and j exchanged whole
// (header and stored bytes moved together, nothing else changed), as a
// record moved in the file passes every check of its own. Throws
// std::invalid_argument for an archive that does not parse from its front or
// a block index out of range.
Bytes SwapBlockRecords(const Bytes& archive, std::size_t i, std::size_t j);

}  // namespace kavtest
