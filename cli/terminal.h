// The terminal side of mkav: telling a terminal from a pipe or file, the
// hidden password prompt, and names made harmless to print.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"
#include "core/files/printable.h"

namespace mkav::cli {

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
