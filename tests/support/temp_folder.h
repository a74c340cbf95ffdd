// A fresh folder under the system's temporary folder ($TMPDIR or /tmp) for a
// test that touches the disk: made empty when constructed, removed with
// everything in it when destroyed, read-only and unlistable folders too.
// Symbolic links inside are removed, never followed.
#pragma once

#include <filesystem>
#include <string>

namespace kavtest {

class TempFolder {
 public:
  // The folder "kav-" + tag + "-" + process id + "-" + a number unique in
  // this process, so that parallel test processes never share one.
  explicit TempFolder(const std::string& tag);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Whether the file system here takes two names that differ only in
  // letter case for one (Windows; wine's view of any folder), tried here.
  bool FoldsCase() const;

 private:
  std::filesystem::path path_;
};

}  // namespace kavtest
