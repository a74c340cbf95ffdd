// The engine's thin layer over the system's file API (POSIX in
// files_posix.cpp, Win32 in files_win32.cpp): path queries and changes with
// their error reports, modification times in nanoseconds, permission bits
// and symbolic links, two whole-file functions, `WalkFolder` (the folder walk
// of input collection), the steps on open folders that the disk writer makes
// its files with, the buffered `File` of the archive file source and sink,
// and `StagedFile`, the same steps on whole paths. Paths reach Windows in
// the extended form of `ExtendedPath`.
//
// Failures come back through the result and, where there is one, an error
// code (errno values in the generic category, on Windows mapped from the
// system's errors); nothing throws apart from
// allocation failure. Every function that takes an error code clears it
// first. The free functions keep no state and may run on any thread; a `File`
// or `StagedFile` belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/types.h"

namespace mkav {

// The system's own words for a failure that this layer reported as the
// errno value `error` (a result, an error code's value, or errno). On
// Windows that is the text of the system's error behind it (in the system's
// language), which each thread keeps until its next failure here, so it is
// asked on the thread that failed, before further calls into this layer;
// otherwise, or when the value came from elsewhere, the system's text for
// the error it usually stands for. Elsewhere strerror's text.
std::string ErrorText(int error);

// Status of `path`. With `follow` false a symbolic link is reported as
// `file_type::symlink`; with it true the link's target is described. A path
// that does not exist (also when a folder on its way is a file) is
// `file_type::not_found` with `ec` clear; any other failure to read the
// status is `file_type::none` with `ec` set. Other kinds keep their standard
// types (fifo, socket, block, character). The permissions are the path's
// mode bits, `perms::unknown` when there is no status.
std::filesystem::file_status PathStatus(const std::filesystem::path& path, bool follow,
                                        std::error_code& ec);

// What one status call tells about an item: `PathStatus`, `FileSize` and
// `FileMTime` in one call, for a walk over many files. With `follow` false
// a link is described, not its target.
struct PathFacts {
  int error = 0;  // errno of a failed call; the other members are then unknown
  std::filesystem::file_type type = std::filesystem::file_type::none;
  i32 mode = -1;  // mode bits 0..07777; -1 on Windows
  u64 size = 0;
  i64 mtime = 0;  // nanoseconds since 1970-01-01 UTC
};
PathFacts FactsOf(const std::filesystem::path& path, bool follow);

// Makes the folder and its missing parents. True when the folder exists
// afterwards; `created` (when given) tells whether this call made the last
// folder of the path. A folder that cannot be made is reported as generic
// error 20 (not a directory), whatever the system said.
bool MakeFolders(const std::filesystem::path& path, std::error_code& ec,
                 bool* created = nullptr);

// Removes a file, a link or an empty folder (never what a link points to).
// True when it is gone; a path whose status cannot be read counts as gone.
bool RemovePath(const std::filesystem::path& path, std::error_code& ec);

// What tells one file from another on the system: its device (on Windows
// its volume) and its file number there.
struct FileId {
  u64 device = 0;
  u64 number = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of what stands at `path` (a link itself, never its target);
// false when nothing can be looked at there.
bool IdentityOf(const std::filesystem::path& path, FileId* id);

// Removes what stands at `path` only when it is still the file `id` (never
// a file that took the name since). True when it was removed.
bool RemoveIfSame(const std::filesystem::path& path, const FileId& id);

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
// `failed` set to that folder and errno to the reason. Paths of any length
// are walked (on POSIX also those over PATH_MAX, which are reached in
// pieces; see `OpenRegularFile`).
bool WalkFolder(const std::filesystem::path& root, const WalkVisitor& visit,
                std::filesystem::path& failed);

// One byte range of a file's content, for `MakeWhole` and `StagedFile::Make`.
using Piece = std::pair<const u8*, u64>;

// An open file or folder of the system's: a descriptor on POSIX; on Windows a
// HANDLE and, for a folder, its path, which names below it are joined to.
// Closed when it goes, unless it was borrowed. The value and the path belong
// to the system's file of this layer; nothing else reads them.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(std::intptr_t value, std::filesystem::path path, bool owned = true)
      : value_(value), path_(std::move(path)), owned_(owned) {}
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& other) noexcept
      : value_(std::exchange(other.value_, kNone)),
        path_(std::move(other.path_)),
        owned_(other.owned_) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Close();
      value_ = std::exchange(other.value_, kNone);
      path_ = std::move(other.path_);
      owned_ = other.owned_;
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // The folder a whole path is taken from: names passed with it are whole
  // paths (UTF-8), as the program's own paths are.
  static FileHandle Here();

  bool valid() const { return value_ != kNone; }
  // The same file, never closed through the copy.
  FileHandle Borrow() const { return FileHandle(value_, path_, false); }
  // Closes it (a borrowed one only forgets it). False when the close
  // reported an error: written data may not have reached the disk.
  bool Close();

  std::intptr_t value() const { return value_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t value_ = kNone;
  std::filesystem::path path_;
  bool owned_ = true;
};

// ---- On open folders ----
// The disk writer makes files only inside folders it holds open, so that no
// link on the way is ever followed (on Windows a held folder cannot be moved
// or removed, nor any folder above it). Names passed with a folder are one
// component (UTF-8) unless the folder is `FileHandle::Here()`. A failing call
// leaves the reason in errno (on Windows mapped from the system's error:
// EEXIST, ENOENT, ENOTDIR, EACCES, ...).

// Opens the folder `path` (links in the path itself are followed, as the
// caller chose it), making it and its parents first when `make` is set
// (`*created`: this call made it). Invalid with errno when it cannot.
FileHandle OpenFolder(const std::filesystem::path& path, bool make, bool* created);

// Opens the folder `rel` below `root` ('/'-separated; empty gives `root`
// borrowed), making missing folders when `create` is set (`*created`: this
// call made the last one). Never passes a link: invalid with `*error` ELOOP
// when a symbolic link, junction or other reparse point stands on the way,
// ENOTDIR when something else does, EINVAL for an empty, "." or ".."
// component.
FileHandle OpenFolders(const FileHandle& root, std::string_view rel, bool create, bool* created,
                   int* error);

// The type of what stands at `name` in `dir`, not following links
// (`file_type::symlink` for a link or junction); `not_found` when nothing
// is there or it cannot be looked at.
std::filesystem::file_type TypeAt(const FileHandle& dir, const std::string& name);

// Makes the folder `name` in `dir`, only its owner's (0700); false with
// errno (EEXIST when the name is taken).
bool MakeFolderAt(const FileHandle& dir, const std::string& name);

// Creates the new file `name` in `dir` for writing, never over an existing
// name or through a link (0600 with `owner_only`, else 0666 less the umask),
// reserving min(reserve, 1 GiB) bytes of space when `reserve` is at least
// 1 MiB. Invalid with errno.
FileHandle CreateFileAt(const FileHandle& dir, const std::string& name, u64 reserve, bool owner_only);

// Opens the regular file `name` in `dir` for reading, never through a link
// at its end and never waiting on a pipe; invalid when it cannot or it is
// not a regular file.
FileHandle OpenRegularAt(const FileHandle& dir, const std::string& name);

// Opens the regular file `path` (following links) for reading, never
// waiting on a pipe or device that has taken its place; invalid when it
// cannot or it is not a regular file. A path of any length opens: on POSIX
// one of PATH_MAX bytes or more, which the system refuses whole, is reached
// through its folders a piece at a time, as are those of `PathStatus`,
// `FactsOf` and `LinkTarget`.
FileHandle OpenRegularFile(const std::filesystem::path& path);

// Size and modification time (nanoseconds since 1970) of the open file.
bool HandleFacts(const FileHandle& file, u64* size, i64* mtime);

// Removes the file, link or empty folder `name` in `dir` (never what a link
// points to); 0 when it is gone (also when it was never there), else the
// errno value.
int RemoveAt(const FileHandle& dir, const std::string& name);

// Makes the symbolic link `name` in `dir` pointing to `target` (UTF-8);
// never replaces an existing name. False with errno.
bool MakeLinkAt(const FileHandle& dir, const std::string& name, const std::string& target);

// Applies mode bits (masked to 07777) to the open folder; failures are
// ignored. Windows has no mode bits: nothing happens there.
void SetFolderMode(const FileHandle& folder, i32 mode);

// The longest name of one component that the file system of the folder
// `root` takes (open, or invalid while the folder `path` is not made yet:
// then the nearest folder above it that exists is asked).
long NameLimit(const FileHandle& root, const std::filesystem::path& path);

// Writes all n bytes to `file` in calls of at most 16 MiB; false when a call
// fails or writes nothing.
bool WriteAll(const FileHandle& file, const void* data, u64 n);

// Reads up to n bytes at `offset` of `file` (the file's position is
// untouched) in calls of at most 16 MiB; `*got` is how many arrived before
// the file ended. False when a call fails.
bool ReadUpTo(const FileHandle& file, u64 offset, void* buffer, u64 n, u64* got);

// Reads exactly n bytes at `offset` of `file`, as `ReadUpTo`; false when a
// call fails or the file ends first.
bool ReadAll(const FileHandle& file, u64 offset, void* buffer, u64 n);

// Sets, through the open file, the zone mark (when the text is not empty),
// then the mode bits (when not negative), then the modification time (when
// not 0): a read-only mode must not forbid the mark, and nothing may touch
// the time after it is set. Failures are ignored. On Windows the mark is
// written when the file has its name (`MarkNamed`), and mode bits are
// ignored.
void SetFileFacts(const FileHandle& file, const std::string& zone, i64 mtime, i32 permissions);

// What `SetFileFacts` could not set through the open file, set once it has
// its final name `name` in `dir`: on Windows the zone mark, then the time
// again (writing the mark touches it). Nothing on POSIX.
void MarkNamed(const FileHandle& dir, const std::string& name, const std::string& zone, i64 mtime);

// Moves `from` (in `from_dir`) onto `to` (in `to_dir`), never replacing
// anything that has the name `to`. 0, or the errno value: EEXIST when the
// name exists.
int MoveNoReplace(const FileHandle& from_dir, const std::string& from, const FileHandle& to_dir,
                  const std::string& to);

// Writes `pieces` (in order; none gives an empty file) as a file nobody can
// see under `name` before it is complete (an unnamed O_TMPFILE file on
// Linux; on Windows a file created under its name, no sharing, deleted on
// close until its delete disposition is cleared), sets its facts as
// `SetFileFacts` does, and leaves it under `name` only when complete, so
// that no partial file is ever left. 0 made, 1 the name exists (left
// untouched), 2 failed or not supported. `supported` becomes false when the
// file system cannot do this; with it false, returns 2 at once.
int MakeWhole(const FileHandle& dir, const std::string& name, std::span<const Piece> pieces,
              const std::string& zone, i64 mtime, i32 permissions, std::atomic<bool>& supported);

// The names in the open folder `dir`, without "." and ".."; false when it
// could not be read to its end.
bool ListFolder(const FileHandle& dir, std::vector<std::string>* names);

// Removes everything inside the open folder `dir` (the folder itself stays):
// links themselves, never what they point to; a folder whose owner lacks a
// right on it gets it first. Best effort: what cannot be removed stays.
void RemoveContents(const FileHandle& dir);

// ---- Work folders ----
// A folder the program keeps unfinished files in while a job runs (an
// extraction's staging folder, a conversion's work folder) is locked by its
// maker for as long as it is used (flock on POSIX; on Windows a handle that
// shares nothing, which also keeps the folder from being moved). The system
// drops the lock when the maker ends, however it ends (kill -9 included), so
// a later run can tell a folder left behind from one in use, and clear it.

// Makes the folder `name` in `dir` (mode 0700) and locks it. The locked
// folder (closing it drops the lock: remove the folder first), or invalid
// with errno (EEXIST when the name is taken).
FileHandle MakeLockedFolder(const FileHandle& dir, const std::string& name);

// Removes the folder `name` in `dir` with everything in it when it is a
// folder (a link is never followed), nobody holds its lock, and `ours`,
// given the folder open, says that what it holds is the program's own
// (the lock alone cannot tell a folder the user made). True when it was
// removed. On a file system without locks nothing is removed.
bool RemoveStaleFolder(const FileHandle& dir, const std::string& name,
                       const std::function<bool(const FileHandle&)>& ours);

// Removes the folder `name` in `dir` with everything in it through
// `locked`, the folder holding its lock (from MakeLockedFolder, or taken by
// RemoveStaleFolder). The lock stays until the caller closes `locked`, so
// that no other run finds the folder unlocked before it is gone. True when
// it is gone.
bool RemoveLockedFolder(const FileHandle& dir, const std::string& name, const FileHandle& locked);

// A buffered C stream over one file, with a 1 MiB buffer.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes any open file, then opens `path` with a C mode string: "rb" to
  // read, "w+b" to create or empty a file for writing and reading back,
  // "w+bx" to create it only when nothing has the name (errno EEXIST
  // otherwise, also for a link), so that no other file is ever taken over.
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
  // Takes the opened `stream` (null when the open failed: false) and gives
  // it the buffer.
  bool Adopt(std::FILE* stream);

  std::FILE* stream_ = nullptr;
  std::unique_ptr<char[]> buffer_;
};

// A file written under a temporary name and moved into place in one step
// (`Create`, `Write`, `Place`), or created directly under its final name when
// its whole content is known (`Make`). Destroying it closes its file.
// The zone text is the Mark-of-the-Web text (settings.h), empty for none;
// mtime is nanoseconds since 1970, 0 for unknown; permissions are mode bits,
// -1 for none. Time, mode and zone are set through the open file before the
// file gets its final name, and failures to set them are ignored.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // A file is held open.
  bool is_open() const { return file_.valid(); }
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
  FileHandle file_;
};

}  // namespace mkav
