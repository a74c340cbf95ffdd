// The system's side of PreferFastCores (cores_posix.cpp, cores_win32.cpp):
// confining the process to its fastest cores and switching its power
// throttling off, which each system does in its own way. cores.cpp holds
// the line they make, the same everywhere.
#pragma once

#include <string>

namespace mkav::cores_system {

// With `restrict`, limits the process to the allowed processors of the
// highest capacity when the machine has more than one kind; the report of
// what was done, the text after "cores: ". "all (-allcores)" without it.
std::string ChooseAndRestrict(bool restrict);

// Switches the process's execution-speed power throttling off where the
// system lets a process do so (Windows 10 1709 and later); true when it
// did. Asking again changes nothing and answers the same. Linux has no such
// switch: false.
bool SwitchOffPowerThrottling();

}  // namespace mkav::cores_system
