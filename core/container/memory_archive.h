// An archive held in memory: both a sink while it is written and a source
// while it is read.
#pragma once

#include <vector>

#include "core/container/archive_io.h"

namespace mkav {

// Ranges given to WriteAt, ReadAt and ReadBack must lie wholly inside the
// current length: they never grow the archive. Truncate only shrinks.
class MemoryArchive : public ArchiveSink, public ArchiveSource {
 public:
  MemoryArchive() = default;
  explicit MemoryArchive(std::vector<u8> bytes) : bytes_(std::move(bytes)) {}

  bool Write(const u8* data, u64 n) override;
  u64 Tell() const override { return bytes_.size(); }
  bool WriteAt(u64 offset, const u8* data, u64 n) override;
  bool Truncate(u64 size) override;
  bool ReadBack(u64 offset, u8* buffer, u64 n) override { return ReadAt(offset, buffer, n); }

  u64 Size() const override { return bytes_.size(); }
  bool ReadAt(u64 offset, u8* buffer, u64 n) override;

  const std::vector<u8>& bytes() const { return bytes_; }

 private:
  bool Inside(u64 offset, u64 n) const { return offset <= bytes_.size() && n <= bytes_.size() - offset; }

  std::vector<u8> bytes_;
};

}  // namespace mkav
