// Names made harmless to show: the console program prints them so, and the
// window's log shows them the same way.
#pragma once

#include <string>
#include <string_view>

namespace mkav {

// `text` as it may reach a terminal, escaped as tar escapes names: a
// newline as \n, a tab as \t (and the other C letter escapes), every byte
// of any other control character (C0, DEL, C1, and the bidirectional
// controls U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069)
// and every byte that is not part of well-formed UTF-8 as \ooo, a
// backslash as \\ (kept as it is on Windows, where it separates folders and
// no name holds it). No name in a listing or a message can then move the
// cursor, retitle the terminal, fake a line or show its letters in another
// order. Every other character is kept as it is.
std::string Printable(std::string_view text);

}  // namespace mkav
