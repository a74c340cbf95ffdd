// The terminal side of mkav: telling a terminal from a pipe or file, and the
// hidden password prompt.
#pragma once

#include <string>

#include "cli/args.h"

namespace mkav::cli {

// True when descriptor `fd` (0, 1 or 2) is a terminal.
bool IsTerminal(int fd);

// Prints `prompt` to standard error and reads one line from the terminal on
// standard input with echo off; the echo state is restored on every path,
// also when the process is interrupted meanwhile. Trailing carriage returns
// and line feeds are dropped. False at once when standard input is not a
// terminal, and on a failed or empty read. The read buffer is wiped.
bool ReadHidden(const std::string& prompt, std::string* out);

// The password for `name` ("the new archive" or an archive's name): at once
// when args already has one; else asked with ReadHidden, twice with
// `confirm`. On success args.password and args.password_given are set.
// Errors: "the archive is encrypted: it needs a password (give it with
// -p<password>)" when no terminal answers, and with `confirm` "the passwords
// differ" or "the password is empty".
bool GetPassword(Args& args, const std::string& name, bool confirm, std::string* error);

}  // namespace mkav::cli
