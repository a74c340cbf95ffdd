// A text's bytes as the math codec's readers take them.
#pragma once

#include <string>

#include "core/common/types.h"

namespace mctest {

// The string's own storage, valid while the string lives unchanged.
inline const mkav::u8* U(const std::string& s) { return reinterpret_cast<const mkav::u8*>(s.data()); }

}  // namespace mctest
