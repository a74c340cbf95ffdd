// The records that cross the boundary between the archive engine and its
// callers: archive members, compression settings, and what listing,
// compressing and extracting report.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/common/types.h"
#include "core/filters/deflate_stream.h"

namespace mkav {

struct Tier;

constexpr u32 kNotDuplicate = 0xFFFFFFFF;

enum FileClass : u8 {
  kClassText = 0,
  kClassExecutable = 1,
  kClassMedia = 2,
  kClassCompressed = 3,
  kClassBinary = 4,
  kClassCode = 5,
};
constexpr int kFileClassCount = 6;

// How an entry's class was found.
enum ClassSource : u8 {
  kClassByExtension = 0,
  kClassByMagic = 1,
  kClassByScan = 2,
  kClassByMembers = 3,
};

// One archive member. An archive's entries form one vector whose indices name
// them everywhere else.
struct Entry {
  std::string name;       // '/'-separated UTF-8 path; passes SafeArchiveName
  bool is_dir = false;
  u64 size = 0;           // 0 for folders and links
  i64 mtime = 0;          // ns since 1970-01-01 UTC; 0 when unknown
  i32 permissions = -1;   // Unix bits 0..4095; -1 when none
  std::string link;       // symbolic-link target; non-empty makes a link
  u8 file_class = kClassBinary;
  u32 duplicate_of = kNotDuplicate;  // earlier entry with the same contents
  bool part = false;      // internal piece of another file; never extracted
  bool rebuilt = false;   // made again from part entries by its Recipe
  u8 class_source = kClassByScan;
};

// A memory limit travels as a byte count: the limit the user gave (mkav's
// -M), or 0 when none was given and the program sizes itself by its own
// budget (MemoryBudget). Whether one was given is asked here and nowhere
// else: a limit given holds both ways, compression fitting its blocks,
// filters and planning to it so that extraction under the same limit
// succeeds, and extraction refusing a block that alone passes it.
constexpr bool MemoryGiven(u64 memory) { return memory != 0; }

// Compression settings.
struct Settings {
  const Tier* tier = nullptr;   // null when an explicit codec is named
  std::string codec;            // explicit codec for every stream, or empty
  u64 block_size = 0;           // 0: the tier's default
  i32 threads = 1;              // under 1 counts as 1
  u64 memory = 0;               // the limit the user gave; 0: none (MemoryGiven)
  i32 filter = -1;              // -1: automatic; else a filter id
  std::atomic<u64>* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool mark_of_the_web = false;  // a conversion copies the zone mark
  i32 recovery_percent = 0;      // 0: no recovery record after a conversion

  bool MemoryGiven() const { return mkav::MemoryGiven(memory); }
};

// One stream: a run of member files coded as consecutive blocks.
struct StreamReport {
  u8 file_class = kClassBinary;
  u8 filter = 0;
  u8 kind = 0;          // media: 1 WAV, 2 BMP; compressed: 1 JPEG; code kind
  u8 large_group = 0;
  u8 grouped = 0;       // joined beyond the usual stream size limit
  u8 level = 0;
  std::vector<u32> members;
  u64 size = 0;
  std::vector<u64> filtered_sizes;  // filters 12 and 13: stored form lengths
  // Compression only, per member: 1 filtered, 0 kept as it is, 2 kept as it
  // is because filtering it would pass the memory limit the user gave.
  std::vector<u8> filtered;
  std::vector<std::shared_ptr<const std::vector<u8>>> filtered_data;
  std::string codec;
};

// One block, in archive order.
struct BlockReport {
  u64 stream = 0;
  u64 offset = 0;       // first byte's position within its stream
  u64 size = 0;         // decoded length
  u64 stored = 0;       // coded length
  std::string codec;
  double seconds = 0;
  u8 codec_id = 0;
  u32 crc = 0;          // CRC-32C of the decoded bytes
  u64 file_offset = 0;  // archive offset of the stored bytes
};

// One piece of a rebuilt file. Its stored kind follows from the flags:
// continued 3, parts 5, rebuild 4, preflate 2, from_part 1, else 0.
struct RecipeSegment {
  bool from_part = false;
  bool preflate = false;
  bool rebuild = false;
  u32 part = 0;
  std::vector<u32> parts;
  DeflateParams params;   // kind 1
  u64 base_length = 0;    // kinds 2, 4, 5: side data taken from the base part
  u64 length = 0;         // bytes contributed to the rebuilt file
  bool continued = false;
};

// The stored kind of a segment.
inline u8 SegmentKind(const RecipeSegment& s) {
  if (s.continued) return 3;
  if (!s.parts.empty()) return 5;
  if (s.rebuild) return 4;
  if (s.preflate) return 2;
  if (s.from_part) return 1;
  return 0;
}

// How a rebuilt file is made from part entries.
struct Recipe {
  u32 entry = 0;
  u32 base = 0;
  u32 crc = 0;
  std::vector<RecipeSegment> segments;
};

constexpr int kPhaseCount = 10;

// A block an extraction could not use: its payload could not be read, did not
// decode, or did not match its checksum.
struct BlockFailure {
  u64 block = 0;
  std::string message;  // "block 3 (zstd) checksum mismatch"
};

// Filled by listing, compressing and extracting.
struct ArchiveInfo {
  std::string tier;           // tier name, "explicit codec" or "a newer tier"
  bool tables_from_copy = false;
  // Reading: tables from the front, and why the copy at the archive's end
  // could not be read; empty when it was read.
  std::string copy_error;
  u64 total_size = 0;         // non-folder, non-part entries
  std::vector<Entry> entries;
  std::vector<StreamReport> streams;
  std::vector<BlockReport> blocks;
  std::vector<Recipe> recipes;
  // Extraction that went on past damaged blocks: the blocks that failed, in
  // archive order, and the entries not written because their bytes lay in
  // them, in entry order; both empty when every block passed.
  std::vector<BlockFailure> failed_blocks;
  std::vector<u32> lost;
  // Compression under a limit the user gave: the bytes of the front tables
  // and the index stored unpacked because packing them did not fit it.
  u64 tables_unpacked = 0;
  // Compression phase times: planning, reading blocks, duplicates, deflate,
  // classes, groups, probes, members, order, reuse.
  std::array<double, kPhaseCount> seconds{};
};

// The files of an archive as its user counts them: entries that are neither
// folders, links nor parts of another file.
inline u64 PlainFiles(const ArchiveInfo& info) {
  u64 n = 0;
  for (const Entry& e : info.entries) n += !e.part && !e.is_dir && e.link.empty();
  return n;
}

}  // namespace mkav
