#include "core/files/windows_names.h"

namespace mkav {

// Windows refuses the rest of those names, or makes files of them that only
// its long-path form reaches.
bool OnlyWindowsNames() { return true; }

}  // namespace mkav
