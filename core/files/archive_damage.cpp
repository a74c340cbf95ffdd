#include "core/files/archive_damage.h"

#include <algorithm>

#include "core/common/le_bytes.h"
#include "core/container/archive_format.h"
#include "core/files/archive_file.h"

namespace mkav {

namespace {

constexpr char kLastDescriptorDamaged[] = "its recovery record's last descriptor is damaged";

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

// A record no longer where it should end the file explains a damaged end
// and tells what is lost, so it is looked for (by scanning) when none was
// found at the file's end; `otherwise` is the damage told without one. The
// remains of a record that cannot be found, after an archive whose end is
// whole, are all that is damaged; `end_read` tells that the archive's end
// read (`sealed`: its envelope's).
std::string EndDamage(const std::string& archive, int recovery_percent, const std::string& otherwise,
                      bool end_read, const DecryptingSource* sealed, SurvivedDamage* damage) {
  if (recovery_percent == 0) {
    FileArchiveSource whole(archive, true);
    u64 place = kAllOnes;
    if (!recovery::Find(whole, &damage->record)) {
      if (recovery::RecordRemains(whole, &place) != nullptr && (sealed == nullptr || end_read) &&
          EndsAt(archive, sealed, place)) {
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

std::string WhyTablesFromCopy(ArchiveSource& archive) {
  // The copy was read, so the trailer places the index; the marker is the
  // byte before it.
  const u64 size = archive.Size();
  u8 trailer[kTrailerSize];
  u8 marker = kEndMarker;
  if (size < kTrailerSize || !archive.ReadAt(size - kTrailerSize, trailer, kTrailerSize)) return kStartDamaged;
  const u64 index = Le32(trailer) | u64{Le32(trailer + 4)} << 32;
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
  if (info.tables_from_copy && sealed) {
    damage.found.push_back(WhyTablesFromCopy(*sealed));
  } else if (info.tables_from_copy) {
    FileArchiveSource file(archive);
    damage.found.push_back(WhyTablesFromCopy(file));
  } else if (!info.copy_error.empty()) {
    // A sealed archive's copy may be in a chunk that failed its check.
    const std::string why = sealed && !sealed->error().empty() ? sealed->error() : info.copy_error;
    damage.found.push_back(
        EndDamage(archive, recovery_percent, "the archive's end is damaged: " + why, false, sealed, &damage));
  }
  if (sealed && sealed->followed_by_other_bytes()) {
    damage.found.push_back(EndDamage(archive, recovery_percent, sealed->damage(), true, sealed, &damage));
  } else if (sealed && !sealed->damage().empty()) {
    damage.found.push_back(sealed->damage());
  }
  // Every block was read, yet a chunk failed its check: one that holds no
  // block's bytes (the tables, the end marker, the index).
  if (sealed && !sealed->error().empty() && (info.tables_from_copy || info.copy_error.empty())) {
    damage.found.push_back(sealed->error());
  }
  RecordEndDamage(archive, recovery_percent, &damage);
  return damage;
}

}  // namespace mkav
