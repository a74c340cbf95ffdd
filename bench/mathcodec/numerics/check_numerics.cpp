// The math codec's soft float arithmetic and decimal conversions against the
// processor and the C++ library on many random values (10^7 of each by
// default; the test suite runs a smaller count). Prints each comparison's
// result and exits non-zero on any disagreement.
// Usage: check_numerics [count] [seed]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/mathcodec/numerics_check.h"

int main(int argc, char** argv) {
  const mkav::u64 count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const mkav::u64 seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2024;
  const struct {
    const char* name;
    std::string (*run)(mkav::u64, mkav::u64);
  } checks[] = {{"arithmetic", mctest::CompareArithmetic},
                {"shortest", mctest::CompareShortest},
                {"general", mctest::CompareGeneral},
                {"parsing", mctest::CompareParsing}};
  int failed = 0;
  for (const auto& c : checks) {
    const std::string result = c.run(count, seed);
    std::printf("%s: %llu values: %s\n", c.name, static_cast<unsigned long long>(count),
                result.empty() ? "all equal" : "");
    if (!result.empty()) {
      std::fputs(result.c_str(), stdout);
      failed = 1;
    }
    std::fflush(stdout);
  }
  return failed;
}
