/*
 * Answers that no name is a drive, whatever its text.
 */
#include "core/files/input_collection_system.h"

namespace mkav::input_collection_system {

bool NamesADrive(const std::string&) { return false; }

}  // namespace mkav::input_collection_system
