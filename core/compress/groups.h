// Groups of similar large files. Files of at least 4 MiB that share their
// class and content kind are compared by content-defined fingerprints; pairs
// that share much of their content are joined into groups, so that stream
// forming codes a group's files side by side in one stream, where the coder's
// window sees the second copy right after the first.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/container/archive_records.h"
#include "core/container/entry_io.h"

namespace mkav {

// Fills *out with the fingerprint set of entry `index` (`size` bytes), read
// through `reader.OpenFile(index)` in 1 MiB chunks: the sorted, distinct
// values below 2^56 that the rolling hash of GearTable() (reuse_profile.h)
// takes over the file. Equal content yields equal values wherever it lies;
// about one position in 256 gives one. False when the handle is absent, a
// read fails or `cancel` (may be null) is seen set before a chunk.
bool Fingerprint(EntryReader& reader, u64 index, u64 size, const std::atomic<bool>* cancel,
                 std::vector<u64>* out);

// The group phase's environment switches, each on when its variable exists.
struct GroupSwitches {
  bool no_group = false;  // MKAV_NO_GROUP: no file is read, no group formed
  bool debug = false;     // MKAV_GROUP_DEBUG: one line per compared pair on stderr
};
GroupSwitches GroupSwitchesFromEnvironment();

// The group phase of a compression. Candidates are the files (not folders,
// duplicates or rebuilt files; part entries included) of at least 4 MiB; only
// those sharing (`file_class`, content_kind[i]) with another candidate are
// fingerprinted, on `workers` threads, and compared in pairs. Pairs join,
// most shared content first, when the shared estimate (256 bytes per common
// fingerprint) exceeds 1048575 bytes, covers half of the smaller file (a
// tenth for compressed files), and the joined group's total size stays within
// `block_size`. `content_kind` holds one value per entry.
// On success *roots holds one value per entry: kNotDuplicate for a file that
// was not compared, else its group's root, the group's smallest entry index
// (a file that joined nothing is its own root). False with *error set:
// "cancelled" when `cancel` (may be null) was set during fingerprinting, else
// "cannot read " and the name of the first unreadable candidate (in bucket
// order), or "not enough memory to group large files". The caller times the
// phase.
bool GroupPhase(const std::vector<Entry>& entries, const std::vector<u8>& content_kind,
                EntryReader& reader, const std::atomic<bool>* cancel, int workers,
                u64 block_size, GroupSwitches switches, std::vector<u32>* roots,
                std::string* error);

}  // namespace mkav
