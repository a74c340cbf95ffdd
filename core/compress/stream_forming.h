// Stream forming: which files a compression codes together. Files of one
// class and content kind become streams, each one continuous byte run that is
// cut into blocks later. Small files (under 4 MiB) are sorted by name, put in
// similarity order where the tier's coder profits from it, and packed into
// streams of at most 32 MiB, or of up to 1 GiB when a reuse profile shows that
// 32 MiB cuts would lose many long-range repeats. Each large file, or each
// group of similar large files, gets a stream of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/compress/parts_reader.h"
#include "core/compress/reuse_profile.h"
#include "core/container/archive_records.h"

namespace mkav {

constexpr u64 kLargeFileSize = 4194304;      // a file of at least this size is large
constexpr u64 kStreamCap = 33554432;         // small-file stream cap
constexpr u64 kReuseStreamCap = 1073741824;  // cap of a `grouped` stream

// The driver's similarity-ordering step (OrderEntries bound to the plan):
// reorders `*list` (entry indices) in place; with `keep` the bytes it reads
// are offered to the parts reader's content cache. On success it adds its
// time to *order_seconds; false, leaving `*list` as it was, when cancelled.
using OrderStep = std::function<bool(std::vector<u32>* list, bool keep, double* order_seconds)>;

// What stream forming reads. Everything is borrowed from the driver's plan.
struct StreamFormingInputs {
  const std::vector<Entry>& entries;       // part entries included
  const std::vector<u8>& content_kind;     // one per entry (class phase)
  const std::vector<u32>& group_roots;     // one per entry; kNotDuplicate: in no group
  bool order_wanted = false;               // the driver's similarity-order flag
  const Settings& settings;                // tier, codec, block_size, memory, threads, cancel
  PartsReader& reader;                     // its cache is set up here
  OrderStep order;                         // the ordering step
};

// What stream forming leaves.
struct FormedStreams {
  std::vector<StreamReport> streams;  // appended to, in stream order
  double order_seconds = 0;           // time of the successful ordering calls
  double reuse_seconds = 0;           // time of the successful reuse profiles
};

// Sets up the parts reader's content cache, then forms the streams of every
// (class, kind) in class order and kind order (content kinds: text 2,
// executable 9, media 3, compressed 2, binary 1, code 1): small-file streams
// first, then one stream per large file or group of large files. Small lists,
// and the members of a large-file stream, are first sorted by NameBefore
// (stable). Every file that is not a folder, has a size above 0, is no
// duplicate and is not rebuilt lands in exactly one stream (part entries
// included; a file whose group root is missing or not among the large files
// of its kind counts as its own root). Each stream gets `file_class`, `kind`,
// `large_group`, `grouped`, `level`, `members` and `size`, filter 0 and
// nothing else. Resets both times in `out` to 0 first. Runs the ordering step
// and reuse profiles (ProfileReuse on the settings' threads; with
// MKAV_GROUP_DEBUG set, one "reuse:" line per profile on standard error).
// False with *error set: "cancelled" when an ordering or a profile stops on
// the cancel flag, "cannot read a file to compress" when a profile cannot
// read a file, or "cannot form streams for " and the name of a file whose
// class or kind has no stream (also when `content_kind` has no value for
// it). May throw std::bad_alloc.
bool FormStreams(const StreamFormingInputs& in, FormedStreams* out, std::string* error);

// What the parts reader may keep of the files planning reads whole, from a
// memory budget (MemoryBudget): a quarter of it, 512 MiB from 2 GiB on.
// FormStreams keeps none under a limit the user gives, where kept files would
// take room from the blocks.
u64 ContentCacheLimit(u64 budget);

// The kavcm level wished for a `grouped` stream from its list's reuse
// profile: the smallest level from max(7, base) up to 8 whose reach (32 MiB
// for 7, 64 MiB for 8) leaves at most 1 % of the anchors beyond it, else 9;
// max(7, base) itself when base is above 8. `base` is the KavcmBaseMemory of
// the tier's codec, -1 for none.
u8 GroupedLevel(const ReuseProfile& profile, int base);

}  // namespace mkav
