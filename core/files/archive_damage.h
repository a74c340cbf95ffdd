// Damage that reading a native archive survives: every block decoded, but a
// piece kept twice (the tables, a sealed archive's envelope header) was read
// from its second copy because the first is damaged, or the second copy is
// damaged or missing, or other bytes follow the archive. `t` and the
// graphical Test job report it as damage; extraction warns of it.
#pragma once

#include <string>
#include <vector>

#include "core/container/archive_reader.h"
#include "core/container/crypt.h"
#include "core/container/recovery.h"

namespace mkav {

// The text of a start damaged while the copy at the end held.
inline constexpr char kStartDamaged[] =
    "the archive's start is damaged: its tables were read from the copy at its end";
// The text of an end marker damaged while everything before it held.
inline constexpr char kEndMarkerDamaged[] =
    "the archive's end marker is damaged: its blocks were found through the index at its end";

// The text of the remains of a recovery record that cannot be found
// (recovery::RecordRemains) after an archive whose end is whole.
inline constexpr char kRecordCannotBeUsed[] = "its recovery record cannot be used";

// Told after damage that reading survived, once every block decoded and
// matched its CRC: the archive has lost a spare, not a byte of a file.
inline constexpr char kFilesIntact[] = "its files are intact";
// Told after kFilesIntact where no recovery record can mend the archive.
inline constexpr char kIntactWithoutRecord[] =
    "the archive cannot be repaired (no recovery record): copy its files out or make it anew to keep "
    "them safe";

// Why the tables of an archive were read from the copy at its end
// (`tables_from_copy`): kEndMarkerDamaged when the marker is damaged and
// the front reads once it is put back, else kStartDamaged. `archive` is the
// archive's bytes as they were read (a sealed archive's plaintext).
std::string WhyTablesFromCopy(ArchiveSource& archive);

struct SurvivedDamage {
  // What is damaged, in order: the start (WhyTablesFromCopy), or the end
  // (its copy of the tables, kFollowedByOtherBytes when the archive ends
  // before the file, a recovery record that no longer ends the file, or
  // kRecordCannotBeUsed when only the record is damaged); then a
  // sealed archive's envelope: one copy of its header, or the bytes that
  // follow it (told as the recovery record's damage when they are one), or
  // a chunk that failed its check though no block was in it; then a copy of
  // the descriptor of a record that ends the file.
  std::vector<std::string> found;
  // A recovery record that no longer ends the file as it should (cut
  // short, followed by other bytes, or its last descriptor unusable) was
  // found by scanning; `record` is its layout.
  bool record_moved = false;
  recovery::Layout record;
  // The archive's own bytes are all sound: what is wrong is only a
  // recovery record (what is left of one that cannot be used, or a copy of
  // its descriptor), or bytes that follow the archive.
  bool intact = false;
  // What is left of a recovery record that cannot be found, as what is
  // wrong with it (recovery::RecordRemains); empty when nothing is.
  std::string record_remains;
};

// What is told where `damage.intact` holds: "the archive and its files are
// intact", then "; " and what is left of a recovery record that cannot be
// used, when one was there.
std::string ArchiveIntactWords(const SurvivedDamage& damage);

// The damage of the archive file `archive` once everything decoded. `info`
// is what its tables said (List or Decompress); `recovery_percent` is its
// file source's (a record found at the file's end); `sealed` is the opened
// decrypting source of a sealed archive, else null.
SurvivedDamage FindSurvivedDamage(const std::string& archive, int recovery_percent,
                                  const ArchiveInfo& info, DecryptingSource* sealed);

}  // namespace mkav
