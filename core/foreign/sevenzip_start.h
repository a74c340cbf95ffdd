// A 7-Zip archive's start header: the signature, the format's version, and
// where its header lies (offset and size from the end of the start header)
// with that header's CRC-32, the last three under a CRC-32 of their own.
// libarchive reads an archive whose start header fails that CRC, or states
// a version no 7-Zip writes, as sound (or as empty) where 7-Zip cannot open
// it, and says little of a header that fails its own: such an archive is
// refused before it is read.
#pragma once

#include <string>

#include "core/foreign/foreign_file.h"

namespace mkav {

// When the open `file` begins with a 7-Zip archive whose start
// header or header is damaged: "a truncated or damaged 7-Zip archive: the "
// and why (the start header cut short, giving a major version other than
// 0, or failing its CRC-32; the header lying past the file's end, or
// failing the CRC-32 the start header gives); any minor version is read.
// Empty for a sound one, and for a file that does not begin with the
// signature or cannot be read (which the reading itself reports).
std::string SevenZipStartDamage(const ForeignFile& file);

}  // namespace mkav
