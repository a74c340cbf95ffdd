#include "core/files/input_collection_system.h"

namespace mkav::input_collection_system {

// No name of a file or folder holds ':', so one that ends in it is a drive.
bool NamesADrive(const std::string& name) { return !name.empty() && name.back() == ':'; }

}  // namespace mkav::input_collection_system
