// Random-access archive sources and sinks.
#pragma once

#include <string>

#include "core/codec/codec.h"

namespace mkav {

// An archive opened for reading.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual u64 Size() const = 0;
  // True only when all n bytes at `offset` were read.
  virtual bool ReadAt(u64 offset, u8* buffer, u64 n) = 0;
};

// An archive being written. `Write` appends at the end.
class ArchiveSink : public ByteSink {
 public:
  virtual u64 Tell() const = 0;
  // Overwrites bytes already written.
  virtual bool WriteAt(u64 offset, const u8* data, u64 n) = 0;
  virtual bool Truncate(u64 size) = 0;
  // Reads bytes already written; a sink that cannot read back refuses.
  virtual bool ReadBack(u64 offset, u8* buffer, u64 n) {
    (void)offset, (void)buffer, (void)n;
    return false;
  }
  // Why writing failed, for the user: the file and the system's reason.
  // Empty while nothing failed, and for sinks that cannot tell.
  virtual std::string Failure() const { return {}; }
};

}  // namespace mkav
