#include "core/files/windows_names.h"

namespace mkav {

// Linux and macOS folders take any bytes but '/' and NUL as a name.
bool OnlyWindowsNames() { return false; }

}  // namespace mkav
