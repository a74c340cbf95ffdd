// The reading commands on native archives: d (extract, also to standard
// output and as the decompressing filter), t (test) and l (list).
#pragma once

#include <string>

#include "cli/args.h"
#include "core/files/disk_writer.h"

namespace mkav::cli {

// Runs d, or t when `test`; returns the exit code.
int DecompressCommand(const Args& args, bool test);

// ", N written under other names" (", 1 written under another name") for the
// summary line of an extraction whose disk writer had to give entries other
// names, so that it never reads as whole; empty when it gave none.
std::string RenamedCount(const DiskWriter& writer);

// The entries the disk writer gave other names, a line each on standard
// error.
void PrintRenamed(const DiskWriter& writer);

// Runs l on the first word; returns the exit code.
int ListCommand(const Args& args);

}  // namespace mkav::cli
