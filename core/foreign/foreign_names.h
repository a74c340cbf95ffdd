// Names of foreign entries and archive files: the safe form of a stored path,
// the last component of a path, and extension stripping. Pure functions.
#pragma once

#include <cstddef>
#include <string>

namespace mkav {

// The stored path as a relative '/'-separated name, or "" when it must not
// be used: cut at '/' and '\', empty and "." components dropped, any ".."
// (or a ':', or anything SafeArchiveName refuses) makes it "". Null gives "".
// "/etc/hosts" gives "etc/hosts", "dir\file" "dir/file", "../x" "".
std::string SafeName(const char* stored);

// The part of `path` after its last '/' or '\' (all of it when it has none).
std::string FileName(const std::string& path);

// When the text after the last '.' of `name` (not its first character)
// equals one of `list` ignoring ASCII case, cuts `name` at that dot and
// returns true; otherwise leaves it and returns false.
bool StripExtension(std::string* name, const char* const* list, size_t count);

// The extensions of single compressed files, in the order they are tried.
inline constexpr const char* kCompressedExtensions[] = {"gz", "bz2", "xz", "lzma", "zst", "lz", "z"};

}  // namespace mkav
