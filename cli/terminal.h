// The terminal side of mkav: telling a terminal from a pipe or file, the
// hidden password prompt, and names made harmless to print.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"

namespace mkav::cli {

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

// Prints `prompt` to standard error and reads one line from the terminal on
// standard input with echo off; the echo state is restored on every path,
// also when the process is interrupted meanwhile. Trailing carriage returns
// and line feeds are dropped. False at once when standard input is not a
// terminal, and on a failed or empty read. The read buffer is wiped.
bool ReadHidden(const std::string& prompt, std::string* out);

// The password for `name` ("the new archive" or an archive's name): at once
// when args already has one; else asked with ReadHidden, twice with
// `confirm`. On success args.password and args.password_given are set.
// Errors when no terminal answers: "the archive is encrypted: it needs a
// password (give it with -p<password>)", and with `confirm` (a password
// for a new archive) "a password is needed to seal the new archive: give it
// after -p or type it at a console"; with `confirm` also "the passwords
// differ" or "the password is empty".
bool GetPassword(Args& args, const std::string& name, bool confirm, std::string* error);

}  // namespace mkav::cli
