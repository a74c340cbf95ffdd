#include "core/files/archive_damage.h"

#include "core/files/archive_file.h"

namespace mkav {

namespace {

// A record no longer where it should end the file explains a damaged end
// and tells what is lost, so it is looked for (by scanning) when none was
// found at the file's end; `otherwise` is the damage told without one.
std::string EndDamage(const std::string& archive, int recovery_percent, const std::string& otherwise,
                      SurvivedDamage* damage) {
  if (recovery_percent == 0) {
    FileArchiveSource whole(archive, true);
    if (recovery::Find(whole, &damage->record)) {
      damage->record_moved = true;
      const u64 end = damage->record.protected_size + recovery::RecordSize(damage->record);
      if (whole.Size() < end) return "its recovery record is cut short";
      // In its place, yet not found there: its last copy of the descriptor
      // says nothing usable.
      if (whole.Size() == end) return "its recovery record's last descriptor is damaged";
      return "its recovery record is followed by other bytes";
    }
  }
  return otherwise;
}

}  // namespace

SurvivedDamage FindSurvivedDamage(const std::string& archive, int recovery_percent,
                                  const ArchiveInfo& info, const DecryptingSource* sealed) {
  SurvivedDamage damage;
  if (info.tables_from_copy) {
    damage.found.push_back(kStartDamaged);
  } else if (!info.copy_error.empty()) {
    damage.found.push_back(
        EndDamage(archive, recovery_percent, "the archive's end is damaged: " + info.copy_error, &damage));
  }
  if (sealed && sealed->followed_by_other_bytes()) {
    damage.found.push_back(EndDamage(archive, recovery_percent, sealed->damage(), &damage));
  } else if (sealed && !sealed->damage().empty()) {
    damage.found.push_back(sealed->damage());
  }
  return damage;
}

}  // namespace mkav
