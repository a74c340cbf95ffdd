// Paths and names. Inside archives and between the engine's parts a name is
// UTF-8 with '/' between components; at the file-system boundary it is a
// std::filesystem::path. Here: the conversions between the two, the UTF-8
// decoding of one character, the case folding that finds collisions, and the
// default archive name of a compression.
// All functions are pure apart from DefaultArchivePath, which asks whether its
// input is a folder; any thread may call them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mkav {

// The path with the same characters. On Linux names are bytes, so nothing is
// converted and separators are left as they are.
std::filesystem::path PathFromUtf8(const std::string& name);

// The path as a UTF-8 string in generic form ('/' separators).
std::string Utf8Name(const std::filesystem::path& path);

// The path in the form every file-system call receives. Linux needs no
// extended-length form, so this is the argument unchanged.
std::filesystem::path ExtendedPath(const std::filesystem::path& path);

// The path as messages show it, in UTF-8 and in the system's own form: on
// Windows with '\' between components ('/' shown as '\' too) and without the
// extended-length prefix ("\\?\C:\x" as "C:\x", "\\?\UNC\srv\x" as
// "\\srv\x"); elsewhere as Utf8Name gives it.
std::string ShownName(const std::filesystem::path& path);

// The path as messages name it: whole (made absolute against the current
// folder) and without "." and ".." components, as ShownName shows it; the
// path itself when the system cannot say.
std::string FullName(const std::filesystem::path& path);

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4),
// with its code point in `cp`; 0, with `cp` unspecified, when there is none:
// a stray or cut sequence, an overlong form, a surrogate or a value above
// U+10FFFF. `s` must not be empty.
std::size_t DecodeUtf8(std::string_view s, char32_t& cp);

// The UTF-8 form of the code point `cp`, which is at most U+10FFFF and no
// surrogate.
std::string EncodeUtf8(char32_t cp);

// The name in upper case with '\' written as '/', for collision checks on a
// case-insensitive file system. Every character keeps its UTF-8 length (one
// whose upper case has another length stays as it is), so the result has the
// name's length; bytes that are not valid UTF-8 stay as they are.
std::string FoldedName(std::string_view name);

// Whether the file system of the existing folder `folder` takes two names
// that differ only in letter case for one, in that folder: on Windows unless
// the folder is marked case-sensitive; on Linux as a name made there and
// looked up in upper case finds (vfat, NTFS and SMB mounts, ext4 folders
// with casefold), false when nothing can be made there.
bool FoldsCase(const std::filesystem::path& folder);

// True when `name` ends with ".kav" or ".mkav", ignoring ASCII case.
bool HasArchiveExtension(std::string_view name);

// The archive to write for one input: beside it, named after it with its
// extension replaced by ".kav" (a folder keeps its whole name), "archive.kav"
// for a root, never the input itself.
std::string DefaultArchivePath(const std::string& input);

// The archive to write for several inputs: named after the folder of the
// first one ("archive" when there is none) and equal to none of them. One
// input gives the one-input result.
std::string DefaultArchivePath(const std::vector<std::string>& inputs);

}  // namespace mkav
