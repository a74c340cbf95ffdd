#include "core/files/archive_damage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/common/le_bytes.h"
#include "core/container/archive_format.h"
#include "core/files/archive_file.h"

namespace mkav {

namespace {

constexpr char kLastDescriptorDamaged[] = "its recovery record's last descriptor is damaged";
constexpr char kDescriptorsDamaged[] = "both descriptors of its recovery record are damaged";

// An archive's bytes with the end marker, at `marker`, put back.
class MarkerRestored : public ArchiveSource {
 public:
  MarkerRestored(ArchiveSource& inner, u64 marker) : inner_(&inner), marker_(marker) {}
  u64 Size() const override { return inner_->Size(); }
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    if (!inner_->ReadAt(offset, buffer, n)) return false;
    if (marker_ >= offset && marker_ - offset < n) buffer[marker_ - offset] = kEndMarker;
    return true;
  }

 private:
  ArchiveSource* inner_;
  u64 marker_;
};

// The first `size` bytes of an archive.
class Prefix : public ArchiveSource {
 public:
  Prefix(ArchiveSource& inner, u64 size) : inner_(&inner), size_(std::min(size, inner.Size())) {}
  u64 Size() const override { return size_; }
  bool ReadAt(u64 offset, u8* buffer, u64 n) override {
    return offset <= size_ && n <= size_ - offset && inner_->ReadAt(offset, buffer, n);
  }

 private:
  ArchiveSource* inner_;
  u64 size_;
};

// The archive ends where the remains of a record begin, at `place`: a
// sealed archive's envelope ends there, a plain archive's copy of its
// tables reads from there.
bool EndsAt(const std::string& archive, const DecryptingSource* sealed, u64 place) {
  if (place == kAllOnes) return false;
  if (sealed != nullptr) return sealed->end() == place;
  FileArchiveSource file(archive);
  Prefix before(file, place);
  Parsed copy;
  std::string error;
  return place <= file.Size() && ParseCopy(before, &copy, &error);
}

// Where a plain archive ends when other bytes follow it: its index begins
// after the end marker that follows its last block, and the trailer that
// names that place ends it, where a copy of its tables reads. kAllOnes when
// no such trailer is found before the file's end.
u64 EndBeforeOtherBytes(const std::string& archive, const ArchiveInfo& info) {
  if (info.blocks.empty()) return kAllOnes;
  const u64 index = info.blocks.back().file_offset + info.blocks.back().stored + 1;
  FileArchiveSource file(archive);
  const u64 size = file.Size();
  if (index >= size) return kAllOnes;
  // Read in windows that overlap by a trailer less a byte, so that one that
  // crosses a window's end is seen whole in the next.
  constexpr u64 kWindow = u64{1} << 20;
  std::vector<u8> window(std::min(size - index, kWindow + kTrailerSize - 1));
  int tries = 0;
  for (u64 start = index; start + kTrailerSize <= size; start += kWindow) {
    const u64 n = std::min<u64>(window.size(), size - start);
    if (!file.ReadAt(start, window.data(), n)) return kAllOnes;
    for (u64 i = 0; i + kTrailerSize <= n && i < kWindow; ++i) {
      const u8* t = window.data() + i;
      if (Le64(t) != index || std::memcmp(t + 12, kIndexMagic, 4) != 0) {
        continue;
      }
      const u64 end = start + i + kTrailerSize;
      // A trailer ending the file was read already, and failed.
      if (end == size || ++tries > 8) return kAllOnes;
      if (EndsAt(archive, nullptr, end)) return end;
    }
  }
  return kAllOnes;
}

// A record no longer where it should end the file explains a damaged end
// and tells what is lost, so it is looked for (by scanning) when none was
// found at the file's end; `otherwise` is the damage told without one. The
// remains of a record that cannot be found, after an archive whose end is
// whole, are all that is damaged; `end_read` tells that the archive's end
// read (`sealed`: its envelope's). `*inside` becomes true when what is told
// is damage of the archive's own bytes (`otherwise`, when
// `otherwise_inside`), not of a record or of bytes after the archive.
std::string EndDamage(const std::string& archive, int recovery_percent, const std::string& otherwise,
                      bool otherwise_inside, bool end_read, const DecryptingSource* sealed,
                      SurvivedDamage* damage, bool* inside) {
  if (recovery_percent == 0) {
    FileArchiveSource whole(archive, true);
    u64 place = kAllOnes;
    if (!recovery::Find(whole, &damage->record)) {
      const char* remains = recovery::RecordRemains(whole, &place);
      if (remains != nullptr) damage->record_remains = remains;
      if (remains != nullptr && (sealed == nullptr || end_read) && EndsAt(archive, sealed, place)) {
        // Its descriptors, not bytes before it, are what fails.
        if (remains == recovery::kRecordUnusable) damage->record_remains = kDescriptorsDamaged;
        return kRecordCannotBeUsed;
      }
    } else {
      damage->record_moved = true;
      const u64 end = damage->record.protected_size + recovery::RecordSize(damage->record);
      if (whole.Size() < end) return "its recovery record is cut short";
      // In its place, yet not found there: its last copy of the descriptor
      // says nothing usable.
      if (whole.Size() == end) return kLastDescriptorDamaged;
      return "its recovery record is followed by other bytes";
    }
  }
  *inside = *inside || otherwise_inside;
  return otherwise;
}

// A record found at the file's end (`recovery_percent` above 0) was read
// through one copy of its descriptor: the other copy, damaged, would leave
// the record unfound after the next damage, so it is told like the rest.
void RecordEndDamage(const std::string& archive, int recovery_percent, SurvivedDamage* damage) {
  if (recovery_percent == 0) return;
  FileArchiveSource whole(archive, true);
  recovery::Layout layout;
  if (!recovery::ReadEnd(whole, whole.Size(), &layout)) return;
  const recovery::Descriptors sound = recovery::CheckDescriptors(whole, layout);
  if (!sound.first) damage->found.push_back("its recovery record's first descriptor is damaged");
  if (!sound.last) damage->found.push_back(kLastDescriptorDamaged);
}

}  // namespace

std::string ArchiveIntactWords(const SurvivedDamage& damage) {
  std::string words = "the archive and its files are intact";
  if (!damage.record_remains.empty()) words += "; " + damage.record_remains;
  return words;
}

std::string WhyTablesFromCopy(ArchiveSource& archive) {
  // The copy was read, so the trailer places the index; the marker is the
  // byte before it.
  const u64 size = archive.Size();
  u8 trailer[kTrailerSize];
  u8 marker = kEndMarker;
  if (size < kTrailerSize || !archive.ReadAt(size - kTrailerSize, trailer, kTrailerSize)) return kStartDamaged;
  const u64 index = Le64(trailer);
  if (index == 0 || index > size - kTrailerSize || !archive.ReadAt(index - 1, &marker, 1) || marker == kEndMarker) {
    return kStartDamaged;
  }
  MarkerRestored restored(archive, index - 1);
  Parsed front;
  std::string error;
  return ParseFront(restored, &front, &error) ? kEndMarkerDamaged : kStartDamaged;
}

SurvivedDamage FindSurvivedDamage(const std::string& archive, int recovery_percent,
                                  const ArchiveInfo& info, DecryptingSource* sealed) {
  SurvivedDamage damage;
  bool inside = false;  // damage of the archive's own bytes was found
  if (info.tables_from_copy && sealed) {
    damage.found.push_back(WhyTablesFromCopy(*sealed));
    inside = true;
  } else if (info.tables_from_copy) {
    FileArchiveSource file(archive);
    damage.found.push_back(WhyTablesFromCopy(file));
    inside = true;
  } else if (!info.copy_error.empty()) {
    // A sealed archive's copy may be in a chunk that failed its check.
    const std::string why = sealed && !sealed->error().empty() ? sealed->error() : info.copy_error;
    const bool followed = sealed == nullptr && EndBeforeOtherBytes(archive, info) != kAllOnes;
    damage.found.push_back(EndDamage(archive, recovery_percent,
                                     followed ? kFollowedByOtherBytes : "the archive's end is damaged: " + why,
                                     !followed, false, sealed, &damage, &inside));
  }
  if (sealed && sealed->followed_by_other_bytes()) {
    // Other bytes alone leave the archive whole; a damaged copy of its
    // header before them does not.
    const bool copy_sound = sealed->damage() == kFollowedByOtherBytes;
    damage.found.push_back(EndDamage(archive, recovery_percent, sealed->damage(), !copy_sound, true,
                                     sealed, &damage, &inside));
  } else if (sealed && !sealed->damage().empty()) {
    damage.found.push_back(sealed->damage());
    inside = true;
  }
  // Every block was read, yet a chunk failed its check: one that holds no
  // block's bytes (the tables, the end marker, the index).
  if (sealed && !sealed->error().empty() && (info.tables_from_copy || info.copy_error.empty())) {
    damage.found.push_back(sealed->error());
    inside = true;
  }
  RecordEndDamage(archive, recovery_percent, &damage);
  damage.intact = !damage.found.empty() && !inside;
  return damage;
}

}  // namespace mkav
