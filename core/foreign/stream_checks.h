// Whether a compressed file carries checks of what it holds. gzip, bzip2 and
// lzip streams always do; lzma and compress (.Z) streams never do; xz
// streams name their check, which may be none, and every zstd frame says
// whether a checksum of its content follows it. A stream without one can be
// damaged and still decode, to other bytes.
#pragma once

#include <string>

#include "core/common/types.h"

namespace mkav {

// True when every stream of the xz file at `path` (UTF-8) carries a check
// that liblzma verifies (CRC-32, CRC-64 or SHA-256). False for a stream
// whose check is none or of an unknown kind, and when the file's streams
// cannot be read from its index (so never true without a check).
bool XzFileChecked(const std::string& path);

// True when every frame of the zstd file at `path` (UTF-8) carries a
// checksum of its content (skippable frames hold no content). False when a
// frame has none, or when the frames cannot be followed to the file's end.
bool ZstdFileChecked(const std::string& path);

// Reads the lzip file at `path` (UTF-8) through every member, each
// member's CRC-32 and sizes checked, and what follows the last member
// ignored unless it begins as one, as lzip reads it. True with the bytes
// the members hold in `*size`; false with why in `*why`.
bool LzipFileSize(const std::string& path, u64* size, std::string* why);

}  // namespace mkav
