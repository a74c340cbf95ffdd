// The compression driver: the one entry point of the compression side. It
// validates the request, plans the archive (duplicates, embedded streams,
// classes, groups, streams, codecs) and writes it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/compress/codec_choice.h"
#include "core/compress/embedded_streams.h"
#include "core/container/archive_io.h"
#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

// Writes one complete archive (header, tables, blocks, end marker, index,
// trailer) of `entries` into `sink` from its current position, reading file
// contents through `reader` by entry index. `settings.tier`, when set, is one
// of Tiers(). Runs on the calling thread plus `settings.threads` workers and
// polls `settings.cancel` between and inside its steps.
// True: the archive is complete; `entries` has its length of entry again,
// with `duplicate_of`, `rebuilt`, `file_class` and `class_source` set; `info`
// (may be null) holds the tier name, total size, every entry (part entries
// included), the streams, blocks, recipes and phase times.
// False: `*error` (may be null) says why, as "no tier or codec given",
// "unknown codec " + name, "unknown tier " + name, "cannot store the name " +
// name, "cancelled", "cannot read " + name, the sink's `Failure()` (else
// "cannot write the archive") when it refused a write, a "not enough memory
// to " message, or a step's own message. The sink is
// truncated back to its position of entry, `entries` to its length of entry,
// and `info` is left unchanged. Never throws.
bool Compress(std::vector<Entry>& entries, EntryReader& reader, const Settings& settings,
              ArchiveSink& sink, ArchiveInfo* info, std::string* error);

// Compress for a caller that reads the entries back from `info` alone: on
// success they move into `info.entries` (part entries after them) instead of
// being copied there, and `entries` is left empty; on failure as Compress.
// Many small files are then held once, not twice, when the run ends, which
// a limit the user gives no longer has to count.
bool CompressHandingOver(std::vector<Entry>& entries, EntryReader& reader,
                         const Settings& settings, ArchiveSink& sink, ArchiveInfo& info,
                         std::string* error);

// Under a limit the user gives (`limit`), the least limit that holds the
// files of a compression that hands its entries over (CompressHandingOver):
// `files_held`, FilesHeld of its `count` entries, with the slack the heap
// keeps beside them, and beside them the smallest block, then `tables`
// bytes of their plain tables (PlainTablesHeld). Such a compression is
// refused ("not enough memory to compress under -M...") below it.
u64 FilesNeed(u64 files_held, u64 tables, u64 count, u64 limit);

// Compress with `finders` in place of this build's stream finders (which
// find nothing until the content filters are built), so that the part-entry
// paths can be exercised.
bool CompressWithFinders(std::vector<Entry>& entries, EntryReader& reader,
                         const Settings& settings, ArchiveSink& sink, ArchiveInfo* info,
                         std::string* error, const StreamFinders& finders);

// What a compression uses in place of this build's own services, so that
// tests reach the paths those do not reach yet.
struct CompressServices {
  StreamFinders finders = BuiltInStreamFinders();
  // When set, called after each stream's codec choice, on the planning thread
  // that made it; it may change the choice. Tests flag streams for the math
  // probes or swap in codecs with it.
  std::function<void(const StreamReport& stream, StreamChoice* choice)> after_choice;
};

// Compress with `services` in place of this build's own.
bool CompressWithServices(std::vector<Entry>& entries, EntryReader& reader,
                          const Settings& settings, ArchiveSink& sink, ArchiveInfo* info,
                          std::string* error, const CompressServices& services);

}  // namespace mkav
