// A foreign file held open from its listing to its extraction: both read
// the bytes of the one file opened, so that a file put in its place between
// them (same name, size and checks) is never read for the second, and a file
// changed in place is refused.
#pragma once

#include <string>

#include "core/common/types.h"
#include "core/files/files.h"

namespace mkav {

class ForeignFile {
 public:
  // Opens the regular file at the UTF-8 `path` for reading.
  explicit ForeignFile(const std::string& path);

  bool is_open() const { return handle_.valid(); }
  const std::string& path() const { return path_; }
  // The size it had when opened.
  u64 size() const { return size_; }
  // Reads up to `n` bytes at `offset`: `*got` of them arrived before the
  // file's end. False when the read fails.
  bool ReadAt(u64 offset, void* buffer, u64 n, u64* got) const;
  // False once the file's size or modification time differ from those it
  // had when opened: it was written to since.
  bool Unchanged() const;

 private:
  std::string path_;
  FileHandle handle_;
  u64 size_ = 0;
  i64 mtime_ = 0;
};

// The message of a walk over a file that changed since it was opened.
inline constexpr char kForeignFileChanged[] = "the file changed while it was being read";

}  // namespace mkav
