// What the graphical program makes of the large-pages tool's exit code after
// it asked for the right to be turned on or off: a note that stands in for
// the measured state until the next sign-in (the process never sees its own
// change), or a message to show. Pure.
#pragma once

namespace plat {

// The message when the tool could not make the change, which tells the
// user how an administrator sets the right by hand.
extern const char* const kCannotChangeMessage;

struct LargePagesOutcome {
  const char* note = nullptr;     // replaces the shown state; null: keep the previous note
  const char* message = nullptr;  // null: show nothing
};

// The tool's exit codes (largepages/pages_core.h): 0 changed, 1 failed, 2
// bad arguments or declined, 3 already held, 4 this tool had granted
// nothing; any other code counts as a failure.
LargePagesOutcome LargePagesExitOutcome(int exit_code, bool on);

}  // namespace plat
