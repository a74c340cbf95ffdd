// Input collection: the files and folders a user names for compression become
// the entry list of the archive, sorted by name in byte order (unsigned
// bytes, a name before every longer name it begins), and a parallel list of
// the on-disk paths the disk reader reads them from. Each input is stored
// under its own last path component ("photos/", "photos/." and a path ending
// in ".." name the folder itself); a folder brings everything below it under
// that name. Links inside a folder are collected as links (size 0, mtime 0,
// permissions -1, `link` = the target) and never followed; an input that is
// itself a link is followed. Pipes, sockets and devices inside a folder are
// left out, since an archive cannot hold them, and so is an item whose name
// an archive cannot store (on Windows, a name that is not Unicode text, with
// everything inside it): `CollectionNotes` counts and names them.
// Runs on the calling thread; `cancel` (may be null) is only read, once per
// item of a walk and once after it.
#pragma once

#include <atomic>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/container/archive_records.h"
#include "core/files/path_list.h"

namespace mkav {

// The earliest and latest modification times 64 bits of nanoseconds since
// 1970 hold (1677-09-21 and 2262-04-11). The file layer gives these for any
// time beyond them, so a time equal to one of them was clamped.
inline constexpr i64 kEarliestTime = std::numeric_limits<i64>::min();
inline constexpr i64 kLatestTime = std::numeric_limits<i64>::max();
inline constexpr bool ClampedTime(i64 mtime) {
  return mtime == kEarliestTime || mtime == kLatestTime;
}

// What a collection left out or changed, for the caller to tell.
struct CollectionNotes {
  u64 special_files = 0;                   // pipes, sockets and devices left out
  std::vector<std::string> skipped;        // items left out, each "what: why"
  std::vector<std::string> clamped_times;  // entries whose time was clamped
};

// A memory limit the user gives a collection, and what the collection found
// under it. Under a limit (`limit` not 0) what the collection holds is
// counted as it grows, at the most each entry takes (its entry, its name,
// and its path twice, as the paths are put in order).
// A collection that would hold more than the limit stops holding what it
// finds, only counts it on, and fails with `over` set, so that inputs a
// limit cannot hold are refused from what is known before they are held.
struct CollectionMemory {
  u64 limit = 0;       // 0: none
  u64 files = 0;       // out: the entries found
  u64 held = 0;        // out: the most the collection holds, or would
  u64 files_held = 0;  // out: FilesHeld of the entries, in the walk's order
  u64 tables = 0;      // out: PlainTablesHeld of the entries
  bool over = false;   // out: the collection stopped holding
};

// The path to name things after `input` (a UTF-8 path as the user gave it)
// by: the input itself when its last component is its name in the archive;
// else (it ends in "." or "..", or is a bare drive "C:") the full path of
// the folder it resolves to, as messages show paths, so that "." is named
// like the current folder. Empty for a root, which has no name (and which
// CollectInput refuses).
std::string NamedPath(const std::string& input);

// Collects one input, a UTF-8 path as the user gave it. On success replaces
// both lists with the collected entries and their paths (sorted by name;
// each path is the input's path followed by the item's path below it); on
// failure leaves them as they were and sets `*error` (when not null):
//   "cannot archive " + input + " (give a file or a folder)"  (a root)
//   "cannot find " + input             (missing, or its status unreadable)
//   input + " is neither a file nor a folder"
//   "cannot read " + path + ": " + reason          (a file's size)
//   "cannot read the link " + path                (a link's target, or an empty one)
//   "cannot list " + path + ": " + reason          (a folder that cannot be listed)
//   "cancelled"
// where path is the on-disk path in UTF-8 and reason the system's words
// ("File name too long"). `notes` (may be null) receives what was left out
// and the entries whose time was clamped (see ClampedTime); it too is left
// as it was on failure. `memory` (may be null) is CollectionMemory's; a
// collection over its limit fails with an empty `*error`.
bool CollectInput(const std::string& input, std::vector<Entry>* entries, PathList* paths,
                  std::string* error, const std::atomic<bool>* cancel,
                  CollectionNotes* notes = nullptr, CollectionMemory* memory = nullptr);

// Collects a list of inputs like CollectInput (one input is exactly that
// call) and merges them, sorted by name. Two inputs whose names in the
// archive are equal ignoring ASCII case are refused with "two inputs would
// have the same name in the archive: " + earlier + " and " + later. An empty
// list succeeds with both lists emptied. Failure leaves both lists (and
// `notes`) unchanged.
bool CollectInputs(const std::vector<std::string>& inputs, std::vector<Entry>* entries,
                   PathList* paths, std::string* error, const std::atomic<bool>* cancel,
                   CollectionNotes* notes = nullptr, CollectionMemory* memory = nullptr);

// Whether the archive at `archive` (UTF-8) is one of the collected files,
// under any name: written there, it would become an archive of itself.
// Only files of the archive's size are looked at, so a large tree costs no
// further calls. False when no file is there yet.
bool AmongInputs(const std::string& archive, const std::vector<Entry>& entries, const PathList& paths);

// Why such an archive is refused, after its name.
inline constexpr char kHoldsItself[] = " is one of the inputs: an archive cannot hold itself";

}  // namespace mkav
