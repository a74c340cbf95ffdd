// The system's side of `WalkFolder` and of the buffered `File`
// (files_posix.cpp, files_win32.cpp): reading one folder, and opening,
// seeking, truncating and flushing a C stream, which each C runtime does in
// its own way. files.cpp holds what is the same everywhere.
#pragma once

#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/common/types.h"

namespace mkav::files_system {

// One item of a folder: its path (folder / name) and its own type, not
// following links.
struct FolderItem {
  std::filesystem::path path;
  std::filesystem::file_type type;
};

// The items of `folder` in the file system's order, "." and ".." left out.
// A link is followed only to the root itself (`is_root`); on Windows links
// and junctions are left out. False when the folder cannot be read to its
// end.
bool ReadFolder(const std::filesystem::path& folder, bool is_root, std::vector<FolderItem>* items);

// The stream of `path` opened with the C mode string `mode` ('w': created
// or emptied, '+': also the other direction); with `exclusive` a write
// creates only a new file, failing with EEXIST when anything (a link too)
// has the name. Null when it cannot be.
std::FILE* OpenStream(const std::filesystem::path& path, const char* mode, bool write, bool plus,
                      bool exclusive);

// Seeks the stream to `position` from `whence` (SEEK_SET or SEEK_END);
// false for a position beyond what the system's offsets hold.
bool SeekStream(std::FILE* stream, u64 position, int whence);

// Sets the length of the (flushed) stream's file to n.
bool TruncateStream(std::FILE* stream, u64 n);

// Waits until the system has the (flushed) stream's file on disk.
bool SyncStream(std::FILE* stream);

}  // namespace mkav::files_system
