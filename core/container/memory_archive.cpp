/*
 * Keeps the archive in one byte vector that Write grows at its end.
 */
#include "core/container/memory_archive.h"

#include <cstring>

namespace mkav {

bool MemoryArchive::Write(const u8* data, u64 n) {
  bytes_.insert(bytes_.end(), data, data + n);
  return true;
}

bool MemoryArchive::WriteAt(u64 offset, const u8* data, u64 n) {
  // With 10 bytes held, offset 8 takes n up to 2.
  if (!Inside(offset, n)) return false;
  // An empty vector's data() may be null, which memcpy must not get.
  if (n != 0) std::memcpy(bytes_.data() + offset, data, n);
  return true;
}

bool MemoryArchive::Truncate(u64 size) {
  if (size > bytes_.size()) return false;
  bytes_.resize(size);
  return true;
}

bool MemoryArchive::ReadAt(u64 offset, u8* buffer, u64 n) {
  if (!Inside(offset, n)) return false;
  if (n != 0) std::memcpy(buffer, bytes_.data() + offset, n);
  return true;
}

}  // namespace mkav
