// The engine's thin layer over the POSIX file API: path queries and changes
// with their error reports, modification times in nanoseconds, permission bits
// and symbolic links, two whole-file functions, `WalkFolder` (the folder walk
// of input collection), the steps on open descriptors that the disk writer
// makes its files with, the buffered `File` of the archive file source and
// sink, and `StagedFile`, the same steps on whole paths.
//
// Failures come back through the result and, where there is one, an error
// code (errno values in the generic category); nothing throws apart from
// allocation failure. Every function that takes an error code clears it
// first. The free functions keep no state and may run on any thread; a `File`
// or `StagedFile` belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/types.h"

namespace mkav {

// Status of `path`. With `follow` false a symbolic link is reported as
// `file_type::symlink`; with it true the link's target is described. A path
// that does not exist (also when a folder on its way is a file) is
// `file_type::not_found` with `ec` clear; any other failure to read the
// status is `file_type::none` with `ec` set. Other kinds keep their standard
// types (fifo, socket, block, character). The permissions are the path's
// mode bits, `perms::unknown` when there is no status.
std::filesystem::file_status PathStatus(const std::filesystem::path& path, bool follow,
                                        std::error_code& ec);

// Makes the folder and its missing parents. True when the folder exists
// afterwards; `created` (when given) tells whether this call made the last
// folder of the path. A folder that cannot be made is reported as generic
// error 20 (not a directory), whatever the system said.
bool MakeFolders(const std::filesystem::path& path, std::error_code& ec,
                 bool* created = nullptr);

// Removes a file, a link or an empty folder (never what a link points to).
// True when it is gone; a path whose status cannot be read counts as gone.
bool RemovePath(const std::filesystem::path& path, std::error_code& ec);

// Removes a file, a link, or a folder with everything below it. Links are
// removed, never followed. Best effort: what cannot be removed stays.
void RemoveTree(const std::filesystem::path& path);

// Renames `from` to `to` in one step, replacing a file that has the name `to`.
bool RenamePath(const std::filesystem::path& from, const std::filesystem::path& to,
                std::error_code& ec);

// Size of the file (following links); a folder fails with generic error 21.
bool FileSize(const std::filesystem::path& path, u64& size, std::error_code& ec);

// Gives the owner write permission when it is missing (the counterpart of
// clearing a read-only attribute). Failures are ignored.
void MakeWritable(const std::filesystem::path& path);

// A time of the system's as nanoseconds since 1970-01-01 UTC, clamped to
// what 64 bits hold (the years 1677..2262).
i64 Nanoseconds(const timespec& t);

// Last-modification time (following links) in nanoseconds since 1970-01-01
// UTC; 0 when the status cannot be read.
i64 FileMTime(const std::filesystem::path& path);

// Sets only the modification time of the path itself (a link is never
// followed). 0 does nothing; failures are ignored.
void SetFileMTime(const std::filesystem::path& path, i64 ns);

// Mode bits 0..07777 of a status from `PathStatus`, -1 when unknown.
i32 FileMode(const std::filesystem::file_status& status);

// Applies mode bits (masked to 07777) to the path itself; does nothing for a
// negative mode or when the path is a symbolic link. Failures are ignored.
void SetFileMode(const std::filesystem::path& path, i32 mode);

// True: symbolic links are made on this platform.
bool CanMakeLinks();

// The target of the symbolic link `path`; empty with `ec` set when it is not a
// link or cannot be read.
std::filesystem::path LinkTarget(const std::filesystem::path& path, std::error_code& ec);

// Makes the symbolic link `path` pointing to `target`; never replaces an
// existing name (EEXIST).
bool MakeLink(const std::filesystem::path& path, const std::filesystem::path& target,
              std::error_code& ec);

// True when exactly n bytes were read from `offset` of the file.
bool ReadFileRange(const std::filesystem::path& path, u64 offset, void* buffer, u64 n);

// Creates or truncates the file and writes all n bytes; true when every write
// and the close succeeded.
bool WriteWholeFile(const std::filesystem::path& path, const void* data, u64 n);

// Called by `WalkFolder` for every item below the root: its path (folder /
// name) and its own type, not following links (`file_type::directory`,
// `regular`, `symlink`, or another kind such as a fifo or socket). Returning
// false stops the walk.
using WalkVisitor =
    std::function<bool(const std::filesystem::path& path, std::filesystem::file_type type)>;

// Visits everything below `root` (never the root itself, "." or ".."), depth
// first: every item of a folder before anything inside its subfolders,
// subfolders in the order found, items within a folder in the file system's
// order. Symbolic links are reported as links and never followed. True when
// the whole tree was visited. A visitor that returns false stops the walk at
// once with `failed` empty; a folder that cannot be listed stops it with
// `failed` set to that folder.
bool WalkFolder(const std::filesystem::path& root, const WalkVisitor& visit,
                std::filesystem::path& failed);

// One byte range of a file's content, for `MakeWhole` and `StagedFile::Make`.
using Piece = std::pair<const u8*, u64>;

// ---- On open folder descriptors ----
// The disk writer makes files only inside folders it holds open, so that no
// link on the way is ever followed; these are the steps it shares with
// `StagedFile`, which passes AT_FDCWD and whole paths. `dir` is an open
// folder descriptor (O_PATH is enough) or AT_FDCWD.

// Writes all n bytes to `fd` in calls of at most 16 MiB; false when a call
// fails or writes nothing.
bool WriteAll(int fd, const void* data, u64 n);

// Reads up to n bytes at `offset` of `fd` (pread, so the descriptor's
// position is untouched) in calls of at most 16 MiB; `*got` is how many
// arrived before the file ended. False when a call fails.
bool ReadUpTo(int fd, u64 offset, void* buffer, u64 n, u64* got);

// Reads exactly n bytes at `offset` of `fd`, as `ReadUpTo`; false when a
// call fails or the file ends first.
bool ReadAll(int fd, u64 offset, void* buffer, u64 n);

// Sets, through the open file `fd`, the zone mark (when the text is not
// empty), then the mode bits (when not negative), then the modification
// time (when not 0): a read-only mode must not forbid the mark, and nothing
// may touch the time after it is set. Failures are ignored.
void SetFileFacts(int fd, const std::string& zone, i64 mtime, i32 permissions);

// Moves `from` (in `from_dir`) onto `to` (in `to_dir`), never replacing
// anything that has the name `to`. 0, or the errno value: EEXIST when the
// name exists.
int MoveNoReplace(int from_dir, const char* from, int to_dir, const char* to);

// Writes `pieces` (in order; none gives an empty file) as an unnamed file
// (O_TMPFILE) in the folder `dir`, sets its facts as `SetFileFacts` does,
// and gives it the name `name` only when it is complete, so that no partial
// file is ever visible. 0 made, 1 the name exists (left untouched), 2 failed
// or not supported. `supported` becomes false when the file system cannot
// make or name unnamed files; with it false, returns 2 at once.
int MakeWhole(int dir, const char* name, std::span<const Piece> pieces, const std::string& zone,
              i64 mtime, i32 permissions, std::atomic<bool>& supported);

// The names in the open folder `dir` (an O_PATH descriptor is enough),
// without "." and ".."; false when it could not be read to its end.
bool ListFolder(int dir, std::vector<std::string>* names);

// Removes everything inside the open folder `dir` (the folder itself stays):
// links themselves, never what they point to; a folder whose owner lacks a
// right on it gets it first. Best effort: what cannot be removed stays.
void RemoveContents(int dir);

// ---- Work folders ----
// A folder the program keeps unfinished files in while a job runs (an
// extraction's staging folder, a conversion's work folder) is locked by its
// maker for as long as it is used. The system drops the lock when the maker
// ends, however it ends (kill -9 included), so a later run can tell a folder
// left behind from one in use, and clear it. `dir` may be AT_FDCWD with a
// whole path as `name`.

// Makes the folder `name` in `dir` (mode 0700) and locks it. The locked
// descriptor of the folder (closing it drops the lock: remove the folder
// first), or -1 with errno (EEXIST when the name is taken).
int MakeLockedFolder(int dir, const char* name);

// Removes the folder `name` in `dir` with everything in it when it is a
// folder (a link is never followed), nobody holds its lock, and `ours`,
// given a descriptor of it, says that what it holds is the program's own
// (the lock alone cannot tell a folder the user made). True when it was
// removed. On a file system without locks nothing is removed.
bool RemoveStaleFolder(int dir, const char* name, const std::function<bool(int)>& ours);

// Removes the folder `name` in `dir` with everything in it through `fd`, the
// descriptor that holds its lock (from MakeLockedFolder, or taken by
// RemoveStaleFolder). The lock stays until the caller closes `fd`, so that no
// other run finds the folder unlocked before it is gone. True when it is gone.
bool RemoveLockedFolder(int dir, const char* name, int fd);

// A buffered C stream over one file, with a 1 MiB buffer.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes any open file, then opens `path` with a C mode string: "rb" to
  // read, "w+b" to create or empty a file for writing and reading back.
  bool Open(const std::filesystem::path& path, const char* mode);
  // A file is open.
  bool is_open() const { return stream_ != nullptr; }
  // True only when exactly n bytes were read; false when nothing is open.
  bool Read(void* buffer, u64 n);
  // True only when all n bytes were written; false when nothing is open.
  bool Write(const void* data, u64 n);
  // Absolute seek from the start.
  bool Seek(u64 position);
  // Seek to the end.
  bool SeekEnd();
  // Flushes the stream, then sets the file's length to n.
  bool Truncate(u64 n);
  // Flushes the stream and waits until the system has the file on disk, so
  // that a rename after it cannot leave an empty file under the new name
  // after a crash.
  bool Sync();
  // True when nothing was open or the close (with its flush) succeeded; the
  // stream is gone either way.
  bool Close();

 private:
  std::FILE* stream_ = nullptr;
  std::unique_ptr<char[]> buffer_;
};

// A file written under a temporary name and moved into place in one step
// (`Create`, `Write`, `Place`), or created directly under its final name when
// its whole content is known (`Make`). Destroying it closes its descriptor.
// The zone text is the Mark-of-the-Web text (settings.h), empty for none;
// mtime is nanoseconds since 1970, 0 for unknown; permissions are mode bits,
// -1 for none. Time, mode and zone are set through the descriptor before the
// file gets its final name, and failures to set them are ignored.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // A descriptor is held.
  bool is_open() const { return fd_ >= 0; }
  // Creates (or truncates) the staging file and holds it open for writing.
  // A size of 1 MiB or more reserves min(size, 1 GiB) of space first.
  bool Create(const std::filesystem::path& path, u64 size);
  // True when all n bytes were written (at most 16 MiB per system call).
  bool Write(const void* data, u64 n);
  // True when nothing was open or the descriptor closed without error.
  bool Close();
  // Moves the staging file onto `final_path`, never replacing anything there.
  // Opens the staging path first when no descriptor is held. 0 placed (the
  // descriptor is closed), 1 the final name exists, 2 other failure, with
  // `ec` set. After 1 or 2 the descriptor stays open, so the caller can
  // remove the obstacle and call again.
  int Place(const std::filesystem::path& staging, const std::filesystem::path& final_path,
            const std::string& zone, i64 mtime, i32 permissions, std::error_code& ec);
  // Writes a file whose content is `pieces` (in order; none gives an empty
  // file) directly under `final_path`, as an unnamed file (O_TMPFILE) that
  // gets its name only when complete, so no partial file is ever visible.
  // 0 made, 1 the final name exists (left untouched), 2 failed or not
  // supported. When the file system cannot make unnamed files, `supported`
  // becomes false; with it false, returns 2 at once without trying.
  int Make(const std::filesystem::path& final_path, std::span<const Piece> pieces,
           const std::string& zone, i64 mtime, i32 permissions, std::atomic<bool>& supported);

 private:
  int fd_ = -1;
};

}  // namespace mkav
