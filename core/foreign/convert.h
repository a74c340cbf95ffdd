// Conversion of a foreign archive into a native one, proved before it is
// kept: the foreign contents are read (into memory while they fit a budget,
// else into a work folder beside the target), compressed into the target's
// ".partial" file, optionally sealed with a password and given a recovery
// record, and the new archive is decoded and compared file by file, byte for
// byte, with what was read. Only an archive that passed that check takes the
// target's name; an existing target is replaced only then.
//
// The pieces the check is made of are public so that other round trips (the
// benchmark) can use them: `MemoryCollector` holds extracted contents,
// `MemoryReader` serves them to the compression, `CompareWriter` compares a
// decoding with them.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/container/archive_io.h"
#include "core/container/archive_records.h"
#include "core/container/entry_io.h"
#include "core/foreign/foreign.h"

namespace mkav {

// The name of a conversion's work folder: the target's path plus this.
inline constexpr char kConvertFolderSuffix[] = ".mkav-convert";

// Converts `source` (a foreign archive, UTF-8 path) into the native archive
// `target`. `password` opens an encrypted source and, when not empty, seals
// the new archive (which the check opens with it). `settings` go whole to
// the compression; the conversion itself reads `threads`, `memory`,
// `progress` (the reading, compression and check all add to it), `cancel`,
// `mark_of_the_web` (the target gets the source's zone mark) and
// `recovery_percent` (a record of that size follows the sealed archive).
// `report` receives the reading's report; `info` (may be null) the
// compression's; `total` (may be null) the bytes read, as soon as known.
// The conversion holds every entry of the source or nothing: when the
// reading skips any (`report->skipped` says which and why) or loses any
// file to damage (`report->lost` and `report->failures`), nothing is written.
// The memory budget is $MKAV_CONVERT_MEMORY bytes (base 10), else a quarter
// of the available memory, and never more than the settings' `memory` when
// that is not 0; beyond it the contents go through the work folder
// (target + kConvertFolderSuffix, or that name plus "-" and a number while a
// folder of that name is in use or not a work folder), which is removed at
// the end. Work folders of those names that a killed conversion left behind
// are removed first (see WorkFolder).
// True when the target exists and decodes to exactly the contents read.
// False with `*error`: the reader's messages unchanged ("cancelled",
// "the archive is encrypted: it needs a password", "wrong password", ...),
// N + " files could not be read, so no archive was written" ("1 file"),
// N + " entries cannot be converted, so no archive was written" ("1 entry"),
// "cannot write " + target (the sink's Failure where it says more: the full
// path and the system's reason, or the ".partial" file in the way),
// "compression failed: " + reason, the recovery
// record's message, or "the check of " + target + " failed, so it was
// removed: " + reason
// ("MISMATCH in " + name, with " (short)" when a file decodes short and
// " (missing)" when it does not come back at all), where the new archive was
// checked before it took the target's name and was removed. On failure an existing target is
// left as it was and no ".partial" file or work folder remains.
bool ConvertArchive(const std::string& source, const std::string& target,
                    const Settings& settings, const std::string& password, ForeignReport* report,
                    ArchiveInfo* info, std::string* error, std::atomic<u64>* total);

// The check of a conversion: decodes the native archive in `archive` (an
// envelope opened with `password` when that is not empty) with the
// settings' threads, memory, progress and cancel flag, and compares it with
// `entries` whose contents `expected` holds by index: every file must come
// back whole and equal, and no other file. False with `*error`: the
// decoder's or the envelope's message, "MISMATCH in " + name (+ " (short)"
// or " (missing)"), or "the archive decodes to N files, not M".
bool CheckConverted(ArchiveSource& archive, const std::string& password,
                    const std::vector<Entry>& entries, EntryReader& expected,
                    const Settings& settings, std::string* error);

// Holds every file written to it in memory, one buffer per writer id, up to
// `budget` bytes in all (a budget equal to the total is enough). A write
// beyond it sets `too_large` and fails with "too large for memory".
class MemoryCollector final : public EntryWriter {
 public:
  explicit MemoryCollector(u64 budget) : budget(budget) {}

  bool Directory(const Entry&, std::string*) override { return true; }
  // Starts (or restarts) the buffer of `id`.
  bool Open(u64 id, const Entry& entry, std::string* error) override;
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override;
  bool Close(u64, std::string*) override { return true; }
  bool Commit(u64, std::string*) override { return true; }
  // Frees the buffer of `id`; the bytes stay counted in `used`.
  void Abort(u64 id) override;

  std::vector<std::vector<u8>> buffers;
  bool too_large = false;
  u64 budget;
  u64 used = 0;  // bytes accepted so far; never decreases
};

// Serves a collector's buffers by entry index. The buffers must not change
// while it reads, so `ReadAt` takes no lock and any thread may call it.
class MemoryReader final : public EntryReader {
 public:
  explicit MemoryReader(const std::vector<std::vector<u8>>* buffers) : buffers_(buffers) {}

  // False when `index` has no buffer or the range passes its end.
  bool Read(u64 index, u64 offset, u8* dst, u64 n) override;
  bool ReadAt(u64 index, u64 offset, u8* dst, u64 n) override { return Read(index, offset, dst, n); }

 private:
  const std::vector<std::vector<u8>>* buffers_;
};

// Compares every file a decoding writes with the bytes `expected` holds
// under the same index, and its size with the size announced at `Open`.
// Folders, links, names, times and permissions are not compared. Called by
// one thread at a time.
class CompareWriter final : public EntryWriter {
 public:
  explicit CompareWriter(EntryReader* expected) : expected_(expected) {}

  bool Directory(const Entry&, std::string*) override { return true; }
  bool Open(u64 id, const Entry& entry, std::string* error) override;
  // False with "MISMATCH in " + name when the bytes differ or pass the size.
  bool Write(u64 id, const u8* data, u64 n, std::string* error) override;
  // False with "MISMATCH in " + name + " (short)" when bytes are missing.
  bool Close(u64 id, std::string* error) override;
  // Counts the file as compared.
  bool Commit(u64 id, std::string* error) override;
  void Abort(u64 id) override { files_.erase(id); }

  // Whether file `id` was compared whole and committed.
  bool Compared(u64 id) const { return compared_.count(id) != 0; }
  // How many files were.
  u64 committed() const { return compared_.size(); }

 private:
  struct File {
    u64 done = 0;
    u64 size = 0;
    std::string name;
  };
  EntryReader* expected_;
  std::map<u64, File> files_;
  std::vector<u8> scratch_;
  std::set<u64> compared_;
};

}  // namespace mkav
