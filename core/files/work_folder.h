// A folder a command fills beside the user's files and removes when it ends
// (a conversion's extracted contents), made so that a later run can tell one
// that a killed run left behind from one in use and from the user's own.
//
// The folder is a locked folder of files.h (MakeLockedFolder): the lock
// lives as long as the `WorkFolder`, and the system drops it when the
// process ends, however it ends. Inside are a marker file, which says the
// folder is the program's, and the contents folder. A folder of the family's
// name that is unlocked and whose marker reads as written is stale and
// removed (RemoveStaleFolder); a name without that marker, a file, or a link
// is never touched. A signal that ends the program removes the folder too
// (it is a side file of archive_file.h, held from the moment it is made).
#pragma once

#include <filesystem>

#include "core/common/types.h"
#include "core/files/files.h"

namespace mkav {

class WorkFolder {
 public:
  WorkFolder() = default;
  // Removes the folder with everything in it.
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  // Removes the stale work folders named `base` or `base` + "-" and a number,
  // then makes the first of those names that is free. False when it cannot
  // be made.
  bool Make(const std::filesystem::path& base);

  // The folder the contents go into (empty when made).
  std::filesystem::path contents() const { return path_ / "contents"; }

  // Removes the stale work folders named `base` or `base` + "-" and a
  // number; folders in use and anything else stay.
  static void RemoveStale(const std::filesystem::path& base);

 private:
  // Removes the folder made, if any, and drops its lock.
  void Remove();
  // Removes the folder made while the command may still be writing in it.
  void RemoveWhileWritten();

  std::filesystem::path path_;
  FileHandle lock_;  // the folder, locked
  u64 held_ = 0;     // as a side file
};

}  // namespace mkav
