// A count as the window writes it, its noun in the number the count takes:
// "1 file", "0 files", "2 entries". Every count of things in the window's
// texts goes through it.
#pragma once

#include <string>

inline std::string Counted(unsigned long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
