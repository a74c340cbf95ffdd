// Extraction: reads a whole archive and hands every entry to an entry writer.
#pragma once

#include <atomic>
#include <string>

#include "core/container/archive_io.h"
#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

// How a memory limit given to Decompress treats a block that alone needs more:
// refused (what a user's -M asks), or admitted alone, as compression admits
// it (for the check of an archive this run just wrote under that limit).
enum class MemoryLimit { kHeld, kAdmitAlone };

// Parses the archive, decodes its blocks on `threads` workers (under 1 counts
// as 1) within `memory` bytes in flight by the codecs' estimates (0:
// MemoryBudget(), which still admits a block that alone needs more; a limit
// given here is held, and an archive with such a block fails with
// OutOfMemory before anything is written, unless `limit` is kAdmitAlone, as
// compression holds it; a stream's whole-file restores are held to a budget of
// that size beside the blocks'),
// checks every block's CRC-32C and writes the entries to `writer`: folders,
// then links and empty files in entry order, then the streams' files, each
// committed only after every block holding its bytes passed its check;
// `Finish` once at the end of a successful call. `progress` (may be null)
// grows by the bytes decoded or, for a writer that counts the files it has
// placed (EntryWriter::CountPlaced), by theirs; with such a writer
// `decoded` (may be null) grows meanwhile by the bytes decoded, so that a
// caller sees the blocks decode before their files are in place.
//
// A block that cannot be read, fails to decode or fails its check loses
// only the files whose bytes lie in it (under a streaming filter, also the
// later files of its stream, which cannot be decoded without it), the
// rebuilt files made from them and the duplicates of either: these are
// never committed (aborted where opened), and every other block is still
// decoded, checked and written, `Finish` included. The call then returns
// false with `*error` the first failed block's message ("block 3 (zstd)
// checksum mismatch") and fills `info` as on success, with each failed block
// in `failed_blocks` and the entries not written in `lost`. Block records
// that end early (Parsed::blocks_cut: the archive cannot be read, or ends,
// where a record lies, and its index cannot be read either) are read as far
// as they go: the streams' bytes past them are lost in the same way, told
// once in `failed_blocks` (BlocksNotFound, under the number of blocks found).
//
// Any other failure (cancellation, the writer's own failure, memory, a
// broken stream table) stops the run: every file opened and not committed is
// aborted, `Finish` is not called, `info` is left untouched and `*error`
// says why ("cancelled" whenever the cancel flag is set). `info` (may be
// null) is otherwise filled only on success. Never throws.
bool Decompress(ArchiveSource& source, int threads, EntryWriter& writer, ArchiveInfo* info,
                std::string* error, std::atomic<u64>* progress,
                const std::atomic<bool>* cancel, u64 memory,
                MemoryLimit limit = MemoryLimit::kHeld, std::atomic<u64>* decoded = nullptr);

}  // namespace mkav
