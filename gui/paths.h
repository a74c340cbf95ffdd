// Path texts shared by the screens and the task window. '/' is the only
// separator: on Linux '\' is an ordinary byte of a name.
#pragma once

#include <string>

// The path up to and including its last '/'; "." when it has none.
std::string DirOf(const std::string& path);

// The last component: all trailing '/' removed, then what follows the last
// '/' (the whole text when there is none).
std::string FileName(const std::string& path);

// The default extraction folder of an archive: beside it, named by the
// naming rules; " files" is appended when a file of that name exists.
std::string ExtractFolder(const std::string& archive);
