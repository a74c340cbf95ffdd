// Opening a native archive for reading (with its password when it is
// sealed), and what the reading commands print after a failure.
#pragma once

#include <memory>
#include <string>

#include "cli/args.h"
#include "core/container/crypt.h"
#include "core/container/recovery.h"
#include "core/files/archive_file.h"
#include "core/files/disk_writer.h"

namespace mkav::cli {

// A native archive being read: the file (its recovery record hidden) and,
// for a sealed archive, the decrypting source over it, which reads go
// through. The decrypting source is destroyed before the file.
struct KavInput {
  explicit KavInput(const std::string& path) : path(path), file(path) {}

  ArchiveSource& Source() { return plain ? static_cast<ArchiveSource&>(*plain) : file; }
  // The envelope's own reason when it has one, else `message`.
  std::string Why(const std::string& message) const;

  std::string path;
  FileArchiveSource file;
  std::unique_ptr<DecryptingSource> plain;
};

// The beginning of the message about an archive file that cannot be opened.
inline constexpr char kCannotReadIt[] = "cannot read it";

// Something is at the UTF-8 path, a link that leads nowhere included.
bool Exists(const std::string& path);

// The path names a regular file this process can open for reading, and
// the file is not empty (no archive is). When it does not, `*why` (when not
// null) becomes "cannot read it: " and the system's reason ("No such file
// or directory", "it is a folder", "the file is empty").
bool Readable(const std::string& path, std::string* why = nullptr);

// Makes `input` readable: for a sealed archive gets the password (asking
// for it on the terminal when the envelope wants one and none was given)
// and opens the envelope. Errors: Readable's, the password prompt's,
// and the envelope's (Open of DecryptingSource).
bool OpenKav(Args& args, const std::string& name, KavInput& input, std::string* error);

// What a reading command knows of the files of a damaged archive: some
// are lost (a read failed), all are intact (every block decoded and matched
// its CRC; only a spare copy is gone), or none was decoded (a listing).
enum class FilesRead { kLost, kIntact, kListed };

// Advice on standard error after damage to the archive at `path` (`files`
// tells what the read got), unless `message` says the failure is not damage
// (a password, an old test version, a newer version, an unsupported
// feature, memory).
void SuggestRepair(const std::string& path, const std::string& message, FilesRead files = FilesRead::kLost);

// The one-line verdict of a recovery record's check on the archive `name`:
// its pieces are sound (and whether the record itself is damaged), or how
// many are damaged and whether they can be repaired (with `advise`, the
// repair command to run).
std::string RecordLine(const std::string& name, const recovery::Layout& layout,
                       const recovery::Report& report, bool advise);

// The links the disk writer did not make, on standard error.
void PrintSkippedLinks(const DiskWriter& writer);

// After a failed extraction, the files it placed all the same, on standard
// error; nothing when there are none.
void PrintFilesLeft(DiskWriter& writer);

}  // namespace mkav::cli
