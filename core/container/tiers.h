// Tiers (named compression levels that fix the codecs per class of file and a
// few pipeline switches) and the shared sizing rules: memory budget, block
// size for several cores, and the out-of-memory and unknown-codec wording.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/codec.h"
#include "core/container/archive_records.h"

namespace mkav {

struct Tier {
  std::string name;
  u64 block_size = 0;   // default block size; all ones: no limit
  u32 percent = 0;      // a compressed stream keeps its codec at most this %
  std::array<std::vector<std::string>, kFileClassCount> codecs;  // by FileClass
  u8 kavcm_split = 0;
  u8 png_deflate = 0;
  std::array<std::vector<std::string>, 3> media_codecs;  // media kinds 0..2
  u64 media_limit = 0;
  u8 split = 0;
  u8 order = 0;
  std::string long_range;
  u8 math = 0;
  std::string second_codec;
};

// The four tiers in header order: "fast", "balanced", "max", "supermax".
// Built once; shared read-only by every thread.
const std::vector<Tier>& Tiers();

// The tier named exactly `name` (case-sensitive), or null.
const Tier* FindTier(const std::string& name);

// `memory` when not 0; otherwise three quarters of the available memory, at
// least 256 MiB, or 2 GiB when the available memory is unknown.
u64 MemoryBudget(u64 memory);
// The program's own budget for a given available memory (0: unknown).
u64 BudgetFromAvailable(u64 available);

// A block size that lets a stream of `size` bytes (out of `total` for the
// whole compression) run on several of `threads` within `memory`, or all ones
// when it should not be split.
u64 BlockForCores(const Codec& codec, u64 size, u64 total, int threads, u64 memory,
                  u64 min_block);

// How extraction decodes a block: whole with Decode on a worker, with
// DecodeStream into memory on a worker, or with DecodeStream on the writing
// thread straight into the files.
enum DecodeRoute : i32 { kRouteWhole = 0, kRouteInMemory = 1, kRouteStreamed = 2 };

// Above this many bytes, a block of a codec without a block limit is not
// decoded whole (PlanDecode).
inline constexpr u64 kLargeDecodeBlock = 33554432;

struct DecodeCost {
  DecodeRoute route = kRouteWhole;
  u64 memory = 0;  // what the block is charged against the memory limit
};

// The route and charge of a block of `raw` bytes stored in `stored` whose
// decoder needs `decode_memory`: the decoder, the raw and the stored bytes.
// A codec without a block limit (`unbounded`) streams a block over 32 MiB,
// or one whose charge passes `memory`, for its decoder's memory alone, unless
// the block is over 32 MiB, `threads` > 1, the codec is not the store codec
// and the charge fits a quarter of `memory`: then it is decoded into memory.
// Extraction plans every block so; compression, which picks codecs whose
// blocks decode within a limit the user gives, charges them so too.
DecodeCost PlanDecode(u64 decode_memory, u64 raw, u64 stored, bool unbounded, bool store,
                      int threads, u64 memory);

// Under a memory limit the user gives, the part of it that restoring
// whole-file forms (JPEG images, worksheets) may hold on extraction, beside
// the blocks; compression recodes only files whose restoring fits it, and
// expands PNG image data within it.
constexpr u64 RestoreShare(u64 limit) { return limit / 4; }

// Under a memory limit the user gives, what the part entries together (PNG
// image data included) may hold: compression makes no more, and extraction
// holds them until their files are rebuilt.
constexpr u64 PartsShare(u64 limit) { return 2 * RestoreShare(limit); }

// Whether the memory estimates of codec `id` hold no room beside what its
// blocks really take: the store codec's are exactly a block's bytes, and the
// context-mixing codec's its tables. Every other codec's leave a few MiB.
constexpr bool EstimateIsExact(u8 id) { return id == kCodecStore || id == kCodecKavcm; }

// Under a memory limit the user gives, what a block of a codec whose
// estimates are exact is charged beside them, both ways: the run's own
// buffers, threads and heap need that room (measured: about 8 MiB at eight
// threads), which the other codecs' estimates leave them.
constexpr u64 BlockWorkingMemory(u64 limit) { return std::min<u64>(limit / 4, 8388608); }

// Under a memory limit the user gives, what an archive's restores hold beside
// its blocks: its part entries, which extraction keeps until the files made
// from them are rebuilt and compression for the whole call (the bytes of PNG
// image data, named kPngDataName, up to RestoreShare, and those of every part
// together up to PartsShare), and RestoreShare when a stream holds a
// whole-file form to restore (a member whose stored length is not its size
// + 1). Compression cuts its blocks to the rest of the limit, and extraction
// plans them within it, so that an archive made under a limit extracts under
// it.
u64 RestoresHeld(u64 limit, const std::vector<Entry>& entries,
                 const std::vector<StreamReport>& streams);

// What one file of an archive holds beside the blocks, either way, besides
// twice its name (and link): its entry and its place in the readers' and
// writers' tables (measured: about 200 bytes a file compressing or
// extracting many small files).
inline constexpr u64 kFileHeld = 192;

// What one folder that an archive's names go through holds while they are
// written, beside the entries (measured: about 95 bytes a folder extracting
// a file that lies under 100,000 of them, which no entry names).
inline constexpr u64 kFolderHeld = 128;

// What an archive's entries hold beside its blocks under a memory limit the
// user gives, in either direction: kFileHeld for each, and its name and
// link twice (in the entry, and again as the path a file is read from or in
// the tables), and kFolderHeld for each folder the names go through.
// Compression and extraction charge it before their blocks, as they charge
// RestoresHeld, so that an archive of any number of files stays within the
// limit; the archive's tables are packed, unpacked and parsed while no
// block is held, within the blocks' share.
u64 FilesHeld(const std::vector<Entry>& entries);

// FilesHeld counted an entry at a time, in the archive's order: a folder is
// counted where a name first goes through it after the name before it
// (once for names in order, as an archive keeps them).
class FilesHeldCount {
 public:
  void Add(std::string_view name, bool is_dir, u64 link_size);
  u64 held() const { return held_; }

 private:
  std::string folders_;  // the last name's folders, each followed by '/'
  u64 held_ = 0;
};

// "not enough memory to extract|compress under -M<limit>: its <n> files and
// a block need about <m> MiB; give -M<m> or more", m rounded up: `bytes`,
// what the files (FilesHeld) and the smallest block the run could take need
// together, passes the limit the user gave.
std::string FilesOutOfMemory(bool extract, u64 files, u64 bytes, u64 limit);

// `bytes` in whole MiB, rounded up, as the messages above name limits.
u64 WholeMiB(u64 bytes);

// 6 for exactly "kavcm-bal" or "kavcm-max", 8 for "kavcm-super", else -1.
int KavcmBaseMemory(const std::string& name);

// "not enough memory to extract|compress: a block needs about ..." with the
// advice that fits the direction. For a block refused because it alone needs
// more than a limit the user gave (`limit`, see MemoryGiven), "not enough
// memory to extract under -M<limit>: a block needs about <n> MiB; give -M<n>
// or more", n rounded up, so that the limit it names holds the block.
std::string OutOfMemory(bool extract, u64 bytes, u64 limit = 0);

// The first codec name the settings may use that no codec accepts, or "".
std::string UnknownCodec(const Settings& settings);

}  // namespace mkav
