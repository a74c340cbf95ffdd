/*
 * Serves reads from byte vectors, one per entry. Read and ReadAt differ only in the counter they
 * raise, failed reads included, before both go through Copy. One mutex covers copies, replacements
 * and recorded plans, so a copy sees a file wholly before or after a Replace.
 */
#include "tests/support/files_reader.h"

#include <cstdio>
#include <cstring>

namespace kavtest {

using mkav::u64;
using mkav::u8;

bool FilesReader::Copy(u64 index, u64 offset, u8* buffer, u64 n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index == fail_index.load() || index >= files_.size()) return false;
  const Bytes& file = files_[index];
  // Testing `offset` first keeps the subtraction from wrapping, and no sum can overflow: 3 bytes
  // at offset 8 of a 10-byte file fail, as 3 > 2.
  if (offset > file.size() || n > file.size() - offset) return false;
  if (n != 0) std::memcpy(buffer, file.data() + offset, n);
  return true;
}

bool FilesReader::Read(u64 index, u64 offset, u8* buffer, u64 n) {
  ++reads;
  return Copy(index, offset, buffer, n);
}

bool FilesReader::ReadAt(u64 index, u64 offset, u8* buffer, u64 n) {
  ++read_ats;
  return Copy(index, offset, buffer, n);
}

void FilesReader::ReadAhead(std::vector<std::pair<mkav::u32, u64>> plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  plans.push_back(std::move(plan));
}

void FilesReader::Replace(u64 index, Bytes bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.at(index) = std::move(bytes);
}

std::vector<mkav::Entry> FilesReader::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<mkav::Entry> entries;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    mkav::Entry e;
    char name[32];
    std::snprintf(name, sizeof name, "f%zu", i);
    e.name = name;
    e.size = files_[i].size();
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace kavtest
