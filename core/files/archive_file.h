// Archive files as the engine's archive source and sink. A new archive is
// written as its name plus ".partial" and takes its name only at `Commit`,
// in one rename, so an unfinished archive never has the name and an older
// archive of that name stays whole until the new one replaces it. Each
// object is used by one thread at a time; neither reports messages: every
// failure is a false result.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/container/archive_io.h"
#include "core/container/recovery.h"
#include "core/files/files.h"

namespace mkav {

// Side files are what a command makes beside its results and removes when
// it ends: an unfinished archive (the sink's ".partial" file), a temporary
// file, a work folder. A program that a signal ends runs no destructors, so
// those it holds are removed by RemoveHeldSideFiles.

// Removes the side files held now, each in the way its maker gave (a file
// only while it is still the file made); a side file being made meanwhile
// is waited for. For a program that a signal ends: call it from a thread
// that may take a lock (not from a signal handler), and end the process
// right after.
void RemoveHeldSideFiles();

// While one lives, RemoveHeldSideFiles waits, so that a side file made
// meanwhile is held (HoldFile, Hold) before any removal looks for it.
// Keep it short: a signal waits for it.
class SideFileMaking {
 public:
  SideFileMaking();
  ~SideFileMaking();
  SideFileMaking(const SideFileMaking&) = delete;
  SideFileMaking& operator=(const SideFileMaking&) = delete;

  // Holds the file just made at `path` until ReleaseSideFile or
  // RemoveSideFile of the result; removing it then removes it only while
  // it is still that file. 0 (nothing held) when its identity cannot be
  // read.
  u64 HoldFile(const std::filesystem::path& path);
  // Holds a side file (or folder) just made, which `remove` removes, until
  // ReleaseSideFile of the result. `remove` runs under the hold: whatever it
  // uses must live until then.
  u64 Hold(std::function<void()> remove);

 private:
  std::unique_lock<std::mutex> lock_;
};

// Lets the side file `held` (0 is none) go, unremoved: its owner removed it
// or keeps it. Waits while RemoveHeldSideFiles runs.
void ReleaseSideFile(u64 held);

// Removes the side file `held` (0 is none) as RemoveHeldSideFiles would,
// and lets it go.
void RemoveSideFile(u64 held);

// Writes an archive into the side file name + ".partial", created (and
// readable back) at construction only when nothing has that name: a file
// the sink did not create is never written, emptied or removed. Destroying
// a sink that was not committed removes the side file it created; a file
// that already has the archive's name is untouched until a successful
// `Commit`. The first failure to create, write or commit the file is kept
// for `Failure`.
class FileArchiveSink : public ArchiveSink {
 public:
  // `name` is UTF-8. Reports nothing: callers test `is_open()` right after.
  explicit FileArchiveSink(const std::string& name);
  ~FileArchiveSink() override;
  FileArchiveSink(const FileArchiveSink&) = delete;
  FileArchiveSink& operator=(const FileArchiveSink&) = delete;

  // The side file was created and is open.
  bool is_open() const { return file_.is_open(); }
  // Appends all n bytes; only then do `Tell()` and `*written` grow by n.
  bool Write(const u8* data, u64 n) override;
  // Bytes written so far: the side file's length.
  u64 Tell() const override { return tell_; }
  // Overwrites n written bytes at `offset`; false without doing anything when
  // the range passes `Tell()`. Leaves the file positioned at its end.
  bool WriteAt(u64 offset, const u8* data, u64 n) override;
  // Reads n written bytes at `offset`, with the bounds of `WriteAt`. Writes
  // still buffered are written out first; their failure counts as a failed
  // write.
  bool ReadBack(u64 offset, u8* buffer, u64 n) override;
  // Cuts the archive to n bytes (n <= `Tell()`), setting `Tell()` and
  // `*written` to n.
  bool Truncate(u64 n) override;
  // Closes the side file, puts it on disk and renames it over the archive's
  // name in one step. True when the archive now has its name. On failure an
  // older archive of that name is left as it was, and destroying the sink
  // removes the side file.
  bool Commit();
  // After the first failure: "cannot write " + the archive's full path,
  // then ": " + the system's reason when it gave one (for a side file that
  // was there before: its full path + " already exists (another run may be
  // writing it): remove it, or name another archive"); else empty.
  std::string Failure() const override;

  // When set, receives `Tell()` after every change; an atomic, so that a
  // progress display on another thread may read it while the archive grows.
  std::atomic<u64>* written = nullptr;

 private:
  std::filesystem::path path_;
  std::filesystem::path partial_path_;
  // Keeps the system's words for the first failure (errno's); false, for
  // `return Failed();`.
  bool Failed();

  File file_;
  u64 tell_ = 0;
  u64 held_ = 0;  // the side file, the sink's own (SideFileMaking::HoldFile); 0 for none
  bool committed_ = false;
  bool failed_ = false;
  std::string reason_;  // the system's words for the first failure, if it gave any
};

// Reads an archive file. `Size()` is 0 and every read fails when the file
// cannot be opened.
class FileArchiveSource : public ArchiveSource {
 public:
  // `name` is UTF-8. `whole` asks for every byte of the file even when a
  // recovery record ends it (for repairing, which looks for the record
  // itself); otherwise a record that ends exactly at the file's end is
  // hidden, and `Size()` ends where it begins.
  explicit FileArchiveSource(const std::string& name, bool whole = false);
  FileArchiveSource(const FileArchiveSource&) = delete;
  FileArchiveSource& operator=(const FileArchiveSource&) = delete;

  // The file could be opened.
  bool is_open() const { return file_.is_open(); }
  // The visible size.
  u64 Size() const override { return size_; }
  // Reads n bytes at `offset` within `Size()`; adjacent reads need no seek.
  bool ReadAt(u64 offset, u8* buffer, u64 n) override;

  // Percent of the recovery record at the end of the file, 0 when none.
  i32 recovery_percent = 0;

 private:
  File file_;
  u64 size_ = 0;
  u64 position_ = 0;  // all ones after a failed read, so that the next one seeks
};

// Repairs `source` with its recovery record into the archive file `target`,
// committed only on success (no file is left on failure). False with
// `*error`: the messages of recovery::Repair, or the sink's `Failure`.
bool RepairArchiveFile(ArchiveSource& source, const recovery::Layout& layout,
                       const std::string& target, recovery::Report* report, std::string* error);

}  // namespace mkav
