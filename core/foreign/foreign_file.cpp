/*
 * Keeps one file open with the size and modification time read at opening, for a later comparison
 * with the handle's current ones.
 */
#include "core/foreign/foreign_file.h"

#include "core/files/fsutil.h"

namespace mkav {

ForeignFile::ForeignFile(const std::string& path)
    : path_(path), handle_(OpenRegularFile(ExtendedPath(PathFromUtf8(path)))) {
  // Without these facts nothing could be compared later, so the file counts as not open.
  if (handle_.valid() && !HandleFacts(handle_, &size_, &mtime_)) handle_ = FileHandle();
}

bool ForeignFile::ReadAt(u64 offset, void* buffer, u64 n, u64* got) const {
  *got = 0;
  return handle_.valid() && ReadUpTo(handle_, offset, buffer, n, got);
}

bool ForeignFile::Unchanged() const {
  u64 size = 0;
  i64 mtime = 0;
  return handle_.valid() && HandleFacts(handle_, &size, &mtime) && size == size_ &&
         mtime == mtime_;
}

}  // namespace mkav
