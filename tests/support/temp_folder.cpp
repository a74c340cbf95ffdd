/*
 * Gives each test its own empty directory, named by process id and a counter, and clears leftovers
 * of that name first.
 */
#include "tests/support/temp_folder.h"

#include <atomic>
#include <system_error>

#include "tests/support/host.h"

namespace kavtest {
namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  path_ = fs::temp_directory_path() /
          ("kav-" + tag + "-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++));
  MakeRemovable(path_);  // left by an earlier process that had this id and crashed
  fs::remove_all(path_);
  fs::create_directories(path_);
}

bool TempFolder::FoldsCase() const {
  const fs::path probe = path_ / "kav-case-probe";
  fs::create_directory(probe);
  std::error_code ec;
  // The probe is found under its upper-case name only where case is folded.
  const bool folds = fs::exists(path_ / "KAV-CASE-PROBE", ec);
  fs::remove(probe, ec);
  return folds;
}

TempFolder::~TempFolder() {
  MakeRemovable(path_);
  // An exception leaving a destructor would end the program, so removal errors are dropped.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace kavtest
