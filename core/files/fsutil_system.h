// The system's side of `FoldedName` (fsutil_posix.cpp, fsutil_win32.cpp):
// the upper case of one character, which each system knows from its own
// tables. fsutil.cpp holds the folding that is the same everywhere.
#pragma once

namespace mkav::fsutil_system {

// The upper case of code point `cp` when it is one code point; `cp` itself
// when it has none or it is more than one. Any thread may call it.
char32_t UpperCase(char32_t cp);

}  // namespace mkav::fsutil_system
