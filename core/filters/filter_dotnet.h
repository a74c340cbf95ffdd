// The .NET content filter (id 3), applied to whole member files: kavbin's
// .NET metadata filter with a round-trip check, so that a stored file always
// comes back exactly.
#pragma once

#include "core/common/types.h"

namespace mkav {

// Files above this size are stored unfiltered under filter 3, in pieces.
constexpr u64 kDotnetFileLimit = 134217728;

// Filters n bytes in place and checks that decoding gives them back: true
// with the filtered bytes kept; false with the input restored.
bool DotnetEncodeChecked(u8* buf, u64 n);

// Restores a file that DotnetEncodeChecked filtered, in place.
void DotnetDecode(u8* buf, u64 n);

}  // namespace mkav
