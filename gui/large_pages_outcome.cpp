/*
 * Maps the tool's exit code to either a note or a message, never both, in one switch; a code
 * without a case of its own gets the same message as a failed change.
 */
#include "gui/large_pages_outcome.h"

#include "largepages/pages_core.h"

namespace plat {

const char* const kCannotChangeMessage =
    "Marvane KAV can't change this setting from here. An administrator can turn it on in Local "
    "Security Policy (secpol.msc, on Windows Pro and above): Local Policies, User Rights "
    "Assignment, \"Lock pages in memory\", then add your account and sign out of Windows and back "
    "in.";

LargePagesOutcome LargePagesExitOutcome(int exit_code, bool on) {
  constexpr const char* kLarge = "Large after next sign-in";
  constexpr const char* kStandard = "Standard after next sign-in";
  switch (exit_code) {
    case largepages::kChanged: return {on ? kLarge : kStandard, nullptr};
    // The right is already held, so the note says Large whatever `on` asked for.
    case largepages::kAlreadyOn: return {kLarge, nullptr};
    case largepages::kNothingGranted:
      return {nullptr, "An administrator gave this account that right, so Marvane KAV leaves it alone."};
    default: return {nullptr, kCannotChangeMessage};
  }
}

}  // namespace plat
