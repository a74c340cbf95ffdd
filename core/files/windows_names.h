// Names Windows can hold. An archive keeps its names as they were made, and
// a name made on Linux may hold what no Windows name holds: '\' (systemd's
// units, system-systemd\x2dcryptsetup.slice), ':', the characters *?"<>|,
// control characters or bytes that are no UTF-8 text; or it may be one that
// Windows keeps for a device (CON, aux.txt) or end in a dot or a space, which
// Windows makes through its long-path form but Explorer and most programs
// then cannot open or delete. Such names are legal in an archive; the disk
// writer writes each under the form WindowsName gives and says so.
// Pure functions (the rules the same on every system, so that they are tested
// everywhere); any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace mkav {

// The form of one name component (no '/', not empty) that Windows holds as
// a file or folder anyone can open: every byte that is no UTF-8 text, every
// control character and every '\', ':', '*', '?', '"', '<', '>' and '|'
// becomes '_'; so does each dot and space at its end; a device name (CON,
// PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9, also with the superscript
// digits 1 to 3, in any letter case, alone or before a '.', spaces before
// that '.' ignored) gets '_' after it ("CON_", "aux_.txt", "nul_.tar.gz").
// The component itself when Windows holds it. `why` (when not null) gets
// the reasons for a change, joined by "; ", such as "Windows names cannot
// hold '?' or '*'"; empty when nothing changed.
std::string WindowsName(std::string_view component, std::string* why);

// Whether this system's folders take only the names that WindowsName leaves
// as they are: on Windows, true; elsewhere every name but one holding '/' or
// NUL is a name, false.
bool OnlyWindowsNames();

}  // namespace mkav
