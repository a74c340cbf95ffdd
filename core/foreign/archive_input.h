// libarchive reading an open foreign file, for the foreign reader alone.
#pragma once

#include <archive.h>

#include <memory>
#include <string>
#include <vector>

#include "core/common/types.h"
#include "core/foreign/foreign_file.h"

namespace mkav {

// Bytes libarchive reads in place of the file's own from `at` on.
struct ReplacedBytes {
  u64 at = 0;
  std::string bytes;
};

// libarchive's reading of a ForeignFile: blocks of `block` bytes from a
// position of its own, with the skips and seeks a zip's directory needs,
// and `replaced` read in place of what the file holds there.
class ArchiveFileInput {
 public:
  ArchiveFileInput(const ForeignFile& file, size_t block, std::vector<ReplacedBytes> replaced = {});
  ~ArchiveFileInput();
  ArchiveFileInput(const ArchiveFileInput&) = delete;
  ArchiveFileInput& operator=(const ArchiveFileInput&) = delete;

  // Opens `handle` (its formats chosen) on the file: libarchive's result.
  int Open(archive* handle);

 private:
  static la_ssize_t Read(archive* handle, void* self, const void** buffer);
  static la_int64_t Skip(archive* handle, void* self, la_int64_t request);
  static la_int64_t Seek(archive* handle, void* self, la_int64_t offset, int whence);

  const ForeignFile& file_;
  const std::vector<ReplacedBytes> replaced_;
  std::unique_ptr<u8[]> block_;
  size_t block_size_;
  u64 at_ = 0;
};

}  // namespace mkav
