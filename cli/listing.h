// The printed summaries of native archives: PrintInfo (after -v and in the l
// command), the l command's header and entry lines, and the small texts the
// commands share. Everything goes to standard output.
#pragma once

#include <string>

#include "core/container/archive_io.h"
#include "core/container/archive_records.h"
#include "core/foreign/foreign.h"

namespace mkav::cli {

// The summary lines, one line per stream and, with `verbose`, one per file a
// compression kept as it is over the memory limit ("jpeg: kept as it is, over
// the memory limit") and one per block.
void PrintInfo(const ArchiveInfo& info, bool verbose);

// The l command's printout: the header naming `shown` (with the protection
// and recovery-record texts), PrintInfo, then one line per entry that is not
// a part (a file a whole-file filter stored says whether it was recoded, and
// to how many bytes, or kept as it is).
void PrintListing(const std::string& shown, const ArchiveInfo& info,
                  bool encrypted, int record_percent, bool verbose);

// A codec name as listings show it: "bsc-" becomes "b-"; others unchanged.
std::string ShortCodecName(const std::string& name);

// A foreign archive's format, with ", " and its compression filters when
// it has any ("tar, gzip").
std::string FormatOf(const ForeignReport& report);

// ", encrypted (AES-256)" for an encrypted archive, else "".
std::string Sealed(bool encrypted);

// The warning for the entry `name` whose modification time lay beyond what
// an archive holds and was clamped, without indent or newline; printable.
std::string ClampedTimeNote(const std::string& name);

}  // namespace mkav::cli
