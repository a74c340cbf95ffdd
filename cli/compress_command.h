// The c command and the compressing filter.
#pragma once

#include <string>

#include "cli/args.h"

namespace mkav::cli {

// Compresses the inputs (or standard input with -si and in filter mode)
// into an archive file or, for the archive "-", to standard output, with the
// banner, time-stamped progress lines and the summary. Returns the exit code.
int CompressCommand(const Args& args);

// Prints "[HH:MM:SS] " (local time) and `text` on standard output, flushed.
void Stamped(const std::string& text);

}  // namespace mkav::cli
