/*
 * Moves bytes between member files, memory, archive sources and sinks, with each adapter
 * forwarding to the object it wraps and updating its own position, count or checksum on the way.
 * Sources report a short count when they run out or fail, so a caller tells the two apart by the
 * `failed` member where there is one. Checksums run on from call to call, so the pieces must pass
 * in order.
 */
#include "core/container/byte_adapters.h"

#include <algorithm>
#include <cstring>

#include "core/common/crc32c.h"

namespace mkav {

Joined::Joined(EntryReader& reader, const std::vector<Entry>& entries,
               const std::vector<u32>& members, bool use_read_at)
    : reader_(reader), entries_(entries), members_(members), use_read_at_(use_read_at) {
  // Sizes 5, 0 and 3 give starts 0, 5, 5, 8.
  starts_.reserve(members.size() + 1);
  u64 at = 0;
  for (u32 m : members) {
    starts_.push_back(at);
    at += entries[m].size;
  }
  starts_.push_back(at);
}

bool Joined::ReadMember(std::size_t member, u64 offset, u8* buffer, u64 n) {
  const u32 index = members_[member];
  const bool ok = use_read_at_ ? reader_.ReadAt(index, offset, buffer, n)
                               : reader_.Read(index, offset, buffer, n);
  if (!ok) failed = index;
  return ok;
}

u64 Joined::Read(u8* buffer, u64 n) {
  u64 delivered = 0;
  while (delivered < n && member_ < members_.size() && failed == kNoMember) {
    const u64 size = entries_[members_[member_]].size;
    const u64 piece = std::min(n - delivered, size - offset_);
    if (piece > 0 && !ReadMember(member_, offset_, buffer + delivered, piece)) break;
    delivered += piece;
    offset_ += piece;
    // An empty member gets here with a piece of 0, so it is passed without a read.
    if (offset_ == size) {
      ++member_;
      offset_ = 0;
    }
  }
  return delivered;
}

bool Joined::ReadAt(u64 offset, u8* buffer, u64 n) {
  if (n == 0) return true;
  // Subtracting instead of adding offset and n keeps a huge n from wrapping past the check.
  if (offset > starts_.back() || n > starts_.back() - offset) return false;
  // The last member that starts at or before `offset` (skipping empty ones).
  std::size_t m = static_cast<std::size_t>(
      std::upper_bound(starts_.begin(), starts_.end() - 1, offset) - starts_.begin() - 1);
  // With starts 0, 5, 5, 8, offset 6 and n 2 begin in member 2, one byte in.
  while (n > 0) {
    const u64 inside = offset - starts_[m];
    const u64 piece = std::min(n, starts_[m + 1] - starts_[m] - inside);
    if (piece > 0 && !ReadMember(m, inside, buffer, piece)) return false;
    buffer += piece;
    offset += piece;
    n -= piece;
    ++m;
  }
  return true;
}

u64 MemorySource::Read(u8* buffer, u64 n) {
  const u64 take = std::min(n, left_);
  if (take != 0) std::memcpy(buffer, data_, take);
  data_ += take;
  left_ -= take;
  read += take;
  return take;
}

bool VectorSink::Write(const u8* data, u64 n) {
  target_->insert(target_->end(), data, data + n);
  return true;
}

u64 BlockSource::Read(u8* buffer, u64 n) {
  const u64 got = inner_.Read(buffer, std::min(n, left_));
  crc = Crc32c(buffer, got, crc);
  left_ -= got;
  read += got;
  return got;
}

bool CheckedSink::Write(const u8* data, u64 n) {
  if (failed) return false;
  if (!sink_.Write(data, n)) failed = true;
  return !failed;
}

u64 RangeSource::Read(u8* buffer, u64 n) {
  if (left_ == 0 || failed) return 0;
  const u64 take = std::min(n, left_);
  // A failed read leaves the position where it was and delivers nothing of the piece.
  if (!source_.ReadAt(offset_, buffer, take)) {
    failed = true;
    return 0;
  }
  offset_ += take;
  left_ -= take;
  return take;
}

bool CrcSink::Write(const u8* data, u64 n) {
  // Counted before the inner write, so a refused piece is included too.
  crc = Crc32c(data, n, crc);
  written += n;
  return inner_.Write(data, n);
}

}  // namespace mkav
