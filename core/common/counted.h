// A count as the programs write it, its noun in the number the count takes:
// "1 file", "0 files", "2 entries". The console and the window share it, so
// that every count of things reads the same in both.
#pragma once

#include <string>

namespace mkav {

inline std::string Counted(unsigned long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace mkav
