// Whether a compressed file carries checks of what it holds. gzip, bzip2 and
// lzip streams always do; lzma and compress (.Z) streams never do; xz
// streams name their check, which may be none, and every zstd frame says
// whether a checksum of its content follows it. A stream without one can be
// damaged and still decode, to other bytes.
#pragma once

#include <string>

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

}  // namespace mkav
