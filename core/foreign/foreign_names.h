// Names of foreign entries and archive files: the safe form of a stored path,
// the last component of a path, and extension stripping. Pure functions.
#pragma once

#include <cstddef>
#include <string>

namespace mkav {

// The stored path as a relative '/'-separated name, or "" when it must not
// be used: cut at '/', empty and "." components dropped (so a leading '/'
// goes, as tar drops it); any "..", a name rooted as a Windows path is ("\x",
// "C:\x", "C:/x") or anything else SafeArchiveName refuses makes it "".
// Null gives "". '\' and ':' are otherwise characters of the name, as in
// the Linux names tar and cpio store; where the disk takes only Windows
// names, its writer maps them (libarchive itself takes a zip's '\' for '/').
// "/etc/hosts" gives "etc/hosts", "a:b" "a:b", "dir\file" "dir\file",
// "../x" "".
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
