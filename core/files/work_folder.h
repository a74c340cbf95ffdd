// A folder a command fills beside the user's files and removes when it ends
// (a conversion's extracted contents), made so that a later run can tell one
// that a killed run left behind from one in use and from the user's own.
//
// The folder holds a marker file, written while it is locked, and the
// contents folder. The lock lives as long as the `WorkFolder` (the system
// drops it when the process ends, however it ends), so a folder of the
// family's name whose marker is unlocked and reads as written is stale. A
// name without that marker, a file, or a link is never touched.
#pragma once

#include <filesystem>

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
  std::filesystem::path path_;
  int lock_ = -1;  // the marker, locked
};

}  // namespace mkav
