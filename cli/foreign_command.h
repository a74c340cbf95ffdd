// The reading commands (d, t, l) on foreign archives, and the tests that
// tell a native archive from a foreign one.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"
#include "core/foreign/foreign.h"

namespace mkav::cli {

// The file opens and begins with "MKAV" (a sealed archive too).
bool IsKavArchive(const std::string& path);

// For a first word that begins as a foreign archive does but cannot be read
// as one (a truncated zip): prints why on standard error and returns 3.
// Returns 0, printing nothing, for any other file.
int DamagedForeign(const Args& args);

// Lists the foreign archive `name` into `entries` and `report`, asking for
// the password when the listing needs one; with `check`, also proves the
// password when entries are encrypted. False with `*error`.
bool ForeignPassword(Args& args, const std::string& name, bool check, std::vector<Entry>* entries,
                     ForeignReport* report, std::string* error);

// The report's skipped entries on standard error, one "  skipped" line each.
void PrintSkipped(const ForeignReport& report);

// The reads that failed, "  " and the failure a line each on standard
// error ("  f2.txt: ZIP bad CRC: ..."), after a conversion that lost files.
void PrintReadFailures(const ForeignReport& report);

// How a conversion's summary ends: ", checked" when a check covered every
// file read, else ", compared with what was read": the new archive holds
// exactly what was read, but no check proved that to be what was stored
// (PrintUncheckedSource says why).
const char* ConvertedCheck(const ForeignReport& report);

// After `archive` was converted into `target`: when no check covered the
// contents read from it, a line on standard output that says so and why,
// since the new archive's own check only proves that it holds what was read.
void PrintUncheckedSource(const std::string& archive, const std::string& target,
                          const ForeignReport& report);

// The report's entries whose time was clamped, one warning line each on
// standard error, for the commands that keep the times.
void PrintClampedTimes(const ForeignReport& report);

// Runs 'd', 't' or 'l' on the foreign archive of the first word; returns
// the exit code: 3 also when entries were skipped, since the result is partial.
int ForeignCommand(Args& args, char command);

}  // namespace mkav::cli
