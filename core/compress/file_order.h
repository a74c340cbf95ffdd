// The orders in which the small files of one class and kind are packed into
// streams: the name order (extension, base name, whole name), by which every
// small-file list is sorted first, and the similarity order, which puts files
// that share vocabulary next to each other so that the coders find repeated
// words close by. Both come out the same on every machine and for every
// thread count: the similarity order uses integer arithmetic only, and its
// parallel parts write per-index slots and join in a fixed order.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/common/types.h"
#include "core/compress/parts_reader.h"
#include "core/container/archive_records.h"

namespace mkav {

// The name comparator: true when `a` sorts before `b`. Extensions (Extension
// of embedded_streams.h: lower-cased, empty when there is none) compare
// first, then base names (BaseName, after the last '/'), then whole names.
// Every comparison is of unsigned bytes, a string before every longer string
// that begins with it. A strict weak order, for a stable sort.
bool NameBefore(const std::string& a, const std::string& b);

// The fixed-point binary logarithm of the similarity order: floor-like
// log2(x) * 65536 in integers only, 0 for x <= 1. Exact at powers of two and
// never above the true value.
i64 Log2Fixed(u64 x);

// The word set of a file: the FNV-1a 64 hashes of its words, sorted and
// without repeats. A word is a maximal run of at least 4 ASCII letters,
// hashed with every letter lower-cased; every other byte ends a run.
std::vector<u64> WordSet(const u8* data, u64 n);

// Fills *buffer with the contents of file i to analyse; false when the file
// cannot be read (it then contributes no words).
using ReadForOrder = std::function<bool(u32 i, std::vector<u8>* buffer)>;
// Receives, by move, the bytes read for file i when their length equals its
// size. May be called from several threads at once.
using KeepForOrder = std::function<void(u32 i, std::vector<u8>&& bytes)>;

// The similarity order of `sizes.size()` files: entry k of the result is the
// position, in the input, of the file that goes to place k. Lists of at most
// 8 files come back unchanged without being read. Otherwise every file is
// read once through `read` on up to `threads` threads, reduced to the words
// that 2 to max(count, 40) / 20 files share, and the files are ordered by
// recursive bisection of the file-word graph so that files with common words
// end on the same side. `keep` may be empty; `cancel` may be null. When the
// cancel flag is seen set, or memory runs out, the result is the identity.
std::vector<u32> OrderBySimilarity(const std::vector<u64>& sizes, int threads,
                                   const ReadForOrder& read, const KeepForOrder& keep,
                                   const std::atomic<bool>* cancel);

// The compression's ordering step: reorders `*list` (entry indices into
// `entries`) by similarity, reading each file whole through
// `reader.ReadAt` (which serves kept copies and part entries). With `keep`
// set, the bytes read of the caller's entries (indices below
// `reader.entry_count`) are offered to the reader's content cache
// (`PartsReader::Keep`). On success adds the time taken to *order_seconds and
// returns true. False, with `*list` unchanged, only when `cancel` (may be
// null) is set.
bool OrderEntries(std::vector<u32>* list, bool keep, const std::vector<Entry>& entries,
                  PartsReader& reader, int workers, const std::atomic<bool>* cancel,
                  double* order_seconds);

}  // namespace mkav
