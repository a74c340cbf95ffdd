#include "core/files/archive_damage.h"

#include "core/files/archive_file.h"

namespace mkav {

namespace {

// The end's copy of the tables could not be read (`why`). A record that no
// longer ends the file explains it, and tells what is lost, so it is looked
// for when none was found at the end.
std::string EndDamage(const std::string& archive, int recovery_percent, const std::string& why,
                      SurvivedDamage* damage) {
  if (recovery_percent == 0) {
    FileArchiveSource whole(archive, true);
    if (recovery::Find(whole, &damage->record)) {
      damage->record_moved = true;
      const u64 end = damage->record.protected_size + recovery::RecordSize(damage->record);
      return whole.Size() < end ? "its recovery record is cut short"
                                : "its recovery record is followed by other bytes";
    }
  }
  return "the archive's end is damaged: " + why;
}

}  // namespace

SurvivedDamage FindSurvivedDamage(const std::string& archive, int recovery_percent,
                                  const ArchiveInfo& info, const DecryptingSource* sealed) {
  SurvivedDamage damage;
  if (info.tables_from_copy) {
    damage.found.push_back(kStartDamaged);
  } else if (!info.copy_error.empty()) {
    damage.found.push_back(EndDamage(archive, recovery_percent, info.copy_error, &damage));
  }
  if (sealed && !sealed->damage().empty()) damage.found.push_back(sealed->damage());
  return damage;
}

}  // namespace mkav
