#include "core/files/work_folder.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/files/archive_file.h"
#include "core/files/files.h"
#include "core/files/fsutil.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

constexpr char kMarkerName[] = "owner";
constexpr char kContentsName[] = "contents";
constexpr char kMarker[] = "Marvane KAV work folder: removed when its command ends\n";
constexpr u64 kMarkerSize = sizeof kMarker - 1;
// Removals of the contents that files made meanwhile may undo.
constexpr int kRemovalTries = 16;

// Whether `name` is `base` or `base` + "-" and a number.
bool InFamily(const std::string& name, const std::string& base) {
  if (name == base) return true;
  if (name.size() < base.size() + 2 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '-')
    return false;
  for (std::size_t i = base.size() + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// Whether the folder `dir` holds the marker as written. A marker that is not
// a file is never waited on (a fifo of the user's).
bool HasMarker(const FileHandle& dir) {
  const FileHandle file = OpenRegularAt(dir, kMarkerName);
  char text[kMarkerSize + 1] = {};
  u64 got = 0;
  return file.valid() && ReadUpTo(file, 0, text, sizeof text, &got) && got == kMarkerSize &&
         std::memcmp(text, kMarker, kMarkerSize) == 0;
}

bool WriteMarker(const FileHandle& dir) {
  FileHandle file = CreateFileAt(dir, kMarkerName, 0, true);
  if (!file.valid()) return false;
  const bool written = WriteAll(file, kMarker, kMarkerSize);
  return file.Close() && written;
}

}  // namespace

WorkFolder::~WorkFolder() { RemoveSideFile(held_); }

void WorkFolder::Remove() {
  if (!lock_.valid()) return;
  RemoveLockedFolder(FileHandle::Here(), Utf8Name(path_), lock_);
  lock_.Close();
}

// A signal comes while the command may still be making files in the
// contents: they go first, again while files made meanwhile keep them
// there, and only then the marker with the folder. Contents that will not
// go keep the marker, so that a later run removes the folder as stale.
void WorkFolder::RemoveWhileWritten() {
  for (int tries = 0; tries < kRemovalTries; ++tries) {
    int error = 0;
    if (const FileHandle contents = OpenFolders(lock_, kContentsName, false, nullptr, &error);
        contents.valid()) {
      RemoveContents(contents);
    }
    if (RemoveAt(lock_, kContentsName) == 0) {
      Remove();
      return;
    }
  }
}

void WorkFolder::RemoveStale(const fs::path& base) {
  const fs::path parent = base.parent_path().empty() ? fs::path(".") : base.parent_path();
  const FileHandle dir = OpenFolder(parent, false, nullptr);
  if (!dir.valid()) return;
  const std::string family = Utf8Name(base.filename());
  std::vector<std::string> names;
  ListFolder(dir, &names);
  for (const std::string& name : names) {
    if (InFamily(name, family)) RemoveStaleFolder(dir, name, HasMarker);
  }
}

bool WorkFolder::Make(const fs::path& base) {
  RemoveStale(base);
  for (unsigned long n = 0;; ++n) {
    fs::path folder = base;
    if (n != 0) folder += "-" + std::to_string(n);
    // Held as a side file from the moment it exists, so that a signal that
    // ends the program removes it.
    SideFileMaking making;
    // Locked before the marker says anything, so that no run that looks
    // meanwhile takes the new folder for a stale one.
    FileHandle locked = MakeLockedFolder(FileHandle::Here(), Utf8Name(folder));
    if (!locked.valid()) {
      if (errno == EEXIST) continue;
      return false;
    }
    path_ = folder;
    lock_ = std::move(locked);
    if (WriteMarker(lock_) && MakeFolderAt(lock_, kContentsName)) {
      held_ = making.Hold([this] { RemoveWhileWritten(); });
      return true;
    }
    Remove();
    return false;
  }
}

}  // namespace mkav
