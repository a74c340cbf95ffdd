// The recovery record: appended to a finished archive (outside an encryption
// envelope), it cuts the archive's bytes (the protected bytes) into shards
// of equal size, keeps a CRC-32C of every shard and adds Reed-Solomon parity
// shards, in groups of at most 16384 data shards; any damaged or missing
// data shards of a group are recomputed when the group has at least as many
// intact parity shards.
//
// Record layout after the protected bytes (S data, P parity shards of Z
// bytes): descriptor (64 bytes, "MKAVRR"), checksum table (4 x (S + P)),
// parity shards, checksum table again, descriptor again.
//
// What the front ends call:
//   compress:  after the envelope's Finish, Append(file_sink, percent, &error)
//              then Commit. A failure message is shown as is.
//   test:      FileArchiveSource src(path, /*whole=*/true);
//              ReadEnd(src, src.Size(), &layout) && Check(src, layout,
//              &report, &error) -> the record line (report counts).
//   repair:    FileArchiveSource src(path, true); Find(src, &layout) (false:
//              no recovery record); Check(...); NothingToRepair(layout,
//              report, src.Size()) ends it; report.repairable == 0: too much
//              damage; else Repair(src, layout, output_path, &report, &error).
//   FileArchiveSource itself uses ReadEnd to hide a record at the file's end.
// Each call uses its source and its sink from one thread at a time (reading
// and writing overlap the checking on helper threads), and spreads checksums
// and coding over all cores.
#pragma once

#include <string>
#include <vector>

#include "core/container/archive_io.h"

namespace mkav::recovery {

inline constexpr u64 kDescriptorSize = 64;
inline constexpr u64 kMaxGroupShards = 16384;

// The shape of a record, derived from the protected size and the percent.
struct Layout {
  u64 protected_size = 0;
  u32 shard_size = 0;   // Z
  i32 percent = 0;      // 1 to 100
  u64 shards = 0;       // S = ceil(protected_size / Z)
  u64 parity = 0;       // P, summed over the groups
  u32 table_crc = 0;    // CRC-32C of the checksum table
  std::vector<u64> shard_bounds;   // group boundaries in data shards, from 0 to S
  std::vector<u64> parity_bounds;  // group boundaries in parity shards, from 0 to P
};

// What a check or repair found.
struct Report {
  u64 damaged_shards = 0;      // data shards damaged or missing
  u64 damaged_parity = 0;      // parity shards damaged or missing
  u8 repairable = 1;           // 0 when some group lost more than its parity can restore
  u8 table_damaged = 0;        // a copy of the checksum table (or both) failed its CRC
  u8 descriptor_damaged = 0;   // one copy of the descriptor is damaged, missing or out of place
};

// The record's own pieces are damaged (parity shards, a copy of its checksum
// table or of its descriptor) while it can still be used: a repair renews
// them.
bool RecordDamaged(const Report& report);

// Nothing in the archive or its record is damaged, and the record ends the
// file of `file_size` bytes exactly.
bool NothingToRepair(const Layout& layout, const Report& report, u64 file_size);

// Fills `layout` for `size` protected bytes; false unless size > 0 and the
// percent is 1 to 100.
bool MakeLayout(u64 size, int percent, Layout* layout);

// The record's length in bytes: 8 x (S + P) + P x Z + 128.
u64 RecordSize(const Layout& layout);

// True when a record ends exactly at `end`: its last descriptor, in the 64
// bytes before `end`, describes it; or, when that one is damaged (its magic
// at most one byte off), its first descriptor, found through what the
// damaged one still tells of where it lies.
bool ReadEnd(ArchiveSource& source, u64 end, Layout* layout);

// Finds a record: ReadEnd at the source's size, else a backward scan for a
// descriptor that sits where it says it should (a first copy exactly at its
// protected size, a second copy at protected size + record size - 64), so
// that an archive stored inside the archive is never taken for the record.
bool Find(ArchiveSource& source, Layout* layout);

// Which copies of the descriptor describe the record of `layout` in the
// whole file `source`, each where it belongs: the first at the protected
// size, the last ending the record.
struct Descriptors {
  bool first = false;
  bool last = false;
};
Descriptors CheckDescriptors(ArchiveSource& source, const Layout& layout);

// True when the last 64 bytes of `source` begin with a descriptor's magic,
// at most one of its 8 bytes changed: the file ends with a record, so when
// Find fails the record is damaged or out of place (bytes were added or
// removed before it) rather than absent.
bool EndsWithRecord(ArchiveSource& source);

// Why a file that ends with a record (EndsWithRecord) cannot be repaired
// when Find fails.
inline constexpr char kRecordUnusable[] =
    "its recovery record could not be found or read (it is damaged, or bytes were added or "
    "removed before it)";

// What is left in the whole file `source` of a record that Find cannot
// find, as the reason the archive cannot be repaired: kRecordUnusable when
// the file ends with a descriptor (EndsWithRecord); that the record is cut
// off when a first descriptor, placed where it sits, begins in the file's
// last 64 bytes; that both descriptors are lost when the two copies of a
// checksum table that vouches for the archive's shards lie where a record
// ending the file keeps them. Null when nothing is left of one: the archive
// was made without a record, or lost all of it. With `place`, where the
// record begins (the end of the archive it protected) when the remains tell
// it, else kAllOnes.
const char* RecordRemains(ArchiveSource& source, u64* place = nullptr);

// Appends a record of `percent` for everything `sink` holds (its Tell()).
// The sink must read back. False with `*error`: "nothing to protect", "the
// Reed-Solomon coder does not run on this processor", "cannot write the
// recovery record", "cannot read the archive back", "the recovery record
// could not be made".
bool Append(ArchiveSink& sink, int percent, std::string* error);

// Checks every data and parity shard of the whole file `source` (record
// included) against the checksum table, and both copies of the table and of
// the descriptor, and fills `report`. True when the record could be used.
// When both copies of the table fail their CRC, each entry is taken from the
// copy that agrees with its shard; a shard that agrees with neither counts as
// damaged. False with `*error`: "the Reed-Solomon coder does not run on this
// processor", "the recovery record is damaged (both copies of its table)"
// (both fail their CRC and one cannot be read whole), "cannot read the
// archive".
bool Check(ArchiveSource& source, const Layout& layout, Report* report, std::string* error);

// Writes the repaired archive with a new record of the same percent to the
// empty sink `target`; the caller commits it only on success. The new record
// is the one `Append` would make, both copies of its table and descriptor
// written anew: its parity is copied from the damaged archive's record where
// that is intact and coded only for groups whose parity was damaged. A
// recomputed shard must agree with its table entry, except where both table
// copies are damaged at that entry: the coder's result, made from shards
// that passed their checks, is then taken as it is. False
// with `*error`: the messages of Check and Append, "too much of the archive
// is damaged to repair", "the repair failed", "the repair failed its check",
// "cannot write the repaired archive".
bool Repair(ArchiveSource& source, const Layout& layout, ArchiveSink& target, Report* report,
            std::string* error);

}  // namespace mkav::recovery
