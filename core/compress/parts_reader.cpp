/*
 * Answers a read from one of three sources: part contents in memory, a kept copy of a whole file,
 * or the wrapped reader. A part index is settled here, while a read the cache cannot serve falls
 * through to the wrapped reader. Keep fills the cache and sequential reads drain it under one
 * mutex; an atomic flag lets reads skip that mutex until a first copy is in.
 */
#include "core/compress/parts_reader.h"

#include <algorithm>
#include <cstring>

namespace mkav {

namespace {

// Testing offset first keeps the subtraction from wrapping, and no sum is formed that could
// overflow: size 10, offset 8, n 3 asks 3 <= 2 and fails.
bool Covers(u64 size, u64 offset, u64 n) { return offset <= size && n <= size - offset; }

}  // namespace

class PartsReader::PartHandle final : public EntryReader::Handle {
 public:
  PartHandle(PartsReader* reader, u64 index) : reader_(reader), index_(index) {}
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    return reader_->ReadPart(index_, offset, buffer, n);
  }

 private:
  PartsReader* reader_;
  u64 index_;
};

class PartsReader::HeldHandle final : public EntryReader::Handle {
 public:
  HeldHandle(PartsReader* reader, u64 index) : reader_(reader), index_(index) {}
  // The copy may be released by a sequential read meanwhile; the caller's
  // reader then serves the file.
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    return reader_->ReadKept(index_, offset, buffer, n, false) ||
           reader_->inner->ReadAt(index_, offset, buffer, n);
  }

 private:
  PartsReader* reader_;
  u64 index_;
};

bool PartsReader::ReadPart(u64 index, u64 offset, u8* buffer, u64 n) const {
  const u64 k = index - entry_count;
  if (k >= parts.size()) return false;
  const std::vector<u8>& contents = parts[k];
  if (!Covers(contents.size(), offset, n)) return false;
  if (n != 0) std::memcpy(buffer, contents.data() + offset, n);
  return true;
}

bool PartsReader::ReadKept(u64 index, u64 offset, u8* buffer, u64 n, bool release) {
  if (!cache_in_use.load(std::memory_order_acquire)) return false;
  // The copy is made under the lock so that a concurrent release cannot free
  // the bytes being copied.
  std::lock_guard<std::mutex> lock(cache_mutex);
  const auto kept = cache.find(index);
  if (kept == cache.end()) return false;
  const std::vector<u8>& copy = kept->second;
  if (!Covers(copy.size(), offset, n)) return false;
  if (n != 0) std::memcpy(buffer, copy.data() + offset, n);
  // For a 100-byte copy, a read of 60 bytes at 0 leaves it in place and one of 40 bytes at 60
  // frees it.
  if (release && offset + n == copy.size()) cache.erase(kept);
  return true;
}

bool PartsReader::Read(u64 index, u64 offset, u8* buffer, u64 n) {
  if (IsPart(index)) return ReadPart(index, offset, buffer, n);
  return ReadKept(index, offset, buffer, n, true) || inner->Read(index, offset, buffer, n);
}

bool PartsReader::ReadAt(u64 index, u64 offset, u8* buffer, u64 n) {
  if (IsPart(index)) return ReadPart(index, offset, buffer, n);
  return ReadKept(index, offset, buffer, n, false) || inner->ReadAt(index, offset, buffer, n);
}

void PartsReader::ReadAhead(std::vector<std::pair<u32, u64>> plan) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  const auto needless = [&](const std::pair<u32, u64>& p) {
    return IsPart(p.first) || cache.contains(p.first);
  };
  plan.erase(std::remove_if(plan.begin(), plan.end(), needless), plan.end());
  // Runs with cache_mutex still held, so the wrapped reader must not call back into methods here
  // that take it.
  inner->ReadAhead(std::move(plan));
}

std::unique_ptr<EntryReader::Handle> PartsReader::OpenFile(u64 index) {
  if (IsPart(index)) return std::make_unique<PartHandle>(this, index);
  if (cache_in_use.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (cache.contains(index)) return std::make_unique<HeldHandle>(this, index);
  }
  return inner->OpenFile(index);
}

bool PartsReader::Keep(u64 index, std::vector<u8> copy) {
  // fetch_add returns the total before this copy, so concurrent offers each see their own running
  // total. With a limit of 100, offers of 60, 50 and 30 bytes reach 60, 110 and 140, and only the
  // first passes. A total below the copy's own size means the sum wrapped.
  const u64 total = cache_total.fetch_add(copy.size()) + copy.size();
  if (total > cache_limit || total < copy.size()) return false;
  std::lock_guard<std::mutex> lock(cache_mutex);
  if (index >= cache_entries) return false;
  cache[index] = std::move(copy);
  cache_in_use.store(true, std::memory_order_release);
  return true;
}

bool PartsReader::Kept(u64 index) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  return cache.contains(index);
}

u64 PartsReader::HeldBytes() const {
  u64 held = 0;
  // Capacity counts the memory a vector occupies, which can exceed its size.
  for (const std::vector<u8>& p : parts) held += p.capacity();
  for (const auto& [index, c] : cache) held += c.capacity();
  return held;
}

}  // namespace mkav
