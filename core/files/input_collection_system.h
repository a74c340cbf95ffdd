// The system's side of input collection (input_collection_posix.cpp,
// input_collection_win32.cpp): what an input's own name may be.
#pragma once

#include <string>

namespace mkav::input_collection_system {

// Whether `name`, the last component of an input's full path, is a drive
// ("C:", what is left of a drive's root) rather than a file or a folder.
// Only Windows has drives; elsewhere ':' is a character of a name.
bool NamesADrive(const std::string& name);

}  // namespace mkav::input_collection_system
