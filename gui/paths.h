// Path texts shared by the screens and the task window. Separators are
// those of plat::IsSeparator: on Linux only '/' ('\' is an ordinary byte of
// a name), on Windows '\' and '/'.
#pragma once

#include <string>

// The index of the last separator; npos when there is none.
std::size_t LastSeparator(const std::string& path);

// The path up to and including its last separator; "." when it has none.
std::string DirOf(const std::string& path);

// The last component: all trailing separators removed, then what follows
// the last separator (the whole text when there is none).
std::string FileName(const std::string& path);

// The default extraction folder of an archive: beside it, named by the
// naming rules; " files" is appended when a file of that name exists.
std::string ExtractFolder(const std::string& archive);
