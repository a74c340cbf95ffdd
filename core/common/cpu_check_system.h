// The system's side of the processor check. Built for the x86-64 baseline
// like the check itself.
#pragma once

namespace mkav {

// Shows `refusal` on standard error, or in a message box where the process
// has no standard error and the system has boxes, then ends the process at
// once with exit code 1.
[[noreturn]] void EndRefused(const char* refusal);

}  // namespace mkav
