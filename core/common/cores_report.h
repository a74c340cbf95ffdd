// The reports of PreferFastCores, shared by the system forms of the cores
// functions.
#pragma once

#include <string>

namespace mkav {

// `format` with up to two numbers, cut to 95 bytes.
std::string CoresReport(const char* format, unsigned long a, unsigned long b = 0);

}  // namespace mkav
