// Tar headers: the one test that file classification and the deflate stream
// finders share to tell a tar image from other data.
#pragma once

#include "core/common/types.h"

namespace mkav {

// True when the 512 bytes at `header` form a tar header: a stored octal
// checksum equal to the sum of the header bytes (the checksum field counted
// as spaces), and a non-empty name.
bool TarHeaderValid(const u8* header);

// `length` is at least 512 and the data starts with a tar header.
bool IsTar(const u8* data, u64 length);

}  // namespace mkav
