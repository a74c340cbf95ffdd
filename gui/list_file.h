// The list file the context menu writes when a selection is too long for a
// command line: UTF-8, one path a line. What both platforms' readers share.
// Pure.
#pragma once

#include <string>
#include <vector>

#include "core/common/types.h"

namespace plat {

// A longer list file counts as unreadable.
inline constexpr mkav::u64 kMaxListBytes = mkav::u64{64} << 20;

// The paths of the file's bytes: lines split at line feeds, one trailing
// carriage return dropped, empty lines skipped, bytes kept as they are.
std::vector<std::string> SplitLines(const std::string& bytes);

// Whether `leaf` has the shape of the names the menu gives its list files
// ("kav*.tmp"); only such a file in the temporary folder is deleted.
bool MenuFileName(const std::string& leaf);

}  // namespace plat
