/*
 * Checks the choice of fast cores by capacity, the wording of the report line and the rounding of
 * threads per core. These run as tables of made-up inputs, so their results do not depend on the
 * machine. The PreferFastCores tests act on the real system instead: each compares UsableCores
 * before and after the call, on a thread of its own.
 */
#include "core/common/cores.h"
#include "core/common/cores_system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace mkav {
namespace {

// Runs `work` on a thread of its own, so that affinity changes stay there.
template <typename Work>
void OnOwnThread(Work work) {
  // Joining before the return keeps locals that `work` captures by reference alive and lets its
  // failures count for the running test.
  std::thread(work).join();
}

TEST(ChooseFastCores, ReportsAndChoosesByCapacity) {
  struct Case {
    std::vector<CpuCapacity> allowed;
    // The bounds span the whole system, not just `allowed`: two cores of 1024 count as performance
    // cores already when the lowest is 400.
    u32 lowest;
    u32 highest;
    std::string report;
    std::vector<int> chosen;
  };
  // `chosen` stays empty when there is nothing to restrict. Otherwise it holds the allowed cores
  // of the highest capacity in their listed order, unsorted: among 700, 1024, 200 and 1024 the
  // best is 1024, giving {3, 1}.
  const Case cases[] = {
      {{}, 0, 0, "all (no CPU sets listed)", {}},
      {{{0, 1024}, {1, 1024}, {2, 1024}, {3, 1024}}, 1024, 1024, "all 4 (one kind of core)", {}},
      {{{0, 1024}, {1, 1024}}, 400, 1024, "2 (performance cores only already)", {}},
      {{{6, 400}, {7, 400}}, 400, 1024, "2 (no performance core among those allowed)", {}},
      {{{0, 400}, {1, 400}, {2, 1024}, {3, 1024}, {4, 400}, {5, 400}}, 400, 1024,
       "2 performance of 6", {2, 3}},
      {{{9, 700}, {3, 1024}, {5, 200}, {1, 1024}}, 200, 1024, "2 performance of 4", {3, 1}},
      // The allowed set's best need not be the system's best.
      {{{4, 400}, {5, 700}, {6, 400}}, 400, 1024, "1 performance of 3", {5}},
  };
  for (const Case& c : cases) {
    const FastCores choice = ChooseFastCores(c.allowed, c.lowest, c.highest);
    EXPECT_EQ(choice.report, c.report);
    EXPECT_EQ(choice.chosen, c.chosen) << c.report;
  }
}

TEST(CoresLine, SaysWhetherPowerThrottlingWentOff) {
  struct Case {
    const char* report;
    bool throttling_off;
    const char* line;
  };
  const Case cases[] = {
      {"all (-allcores)", false, "cores: all (-allcores)"},
      {"all (-allcores)", true, "cores: all (-allcores), power throttling off"},
      {"2 performance of 6", true, "cores: 2 performance of 6, power throttling off"},
      {"all (CPU sets unreadable)", false, "cores: all (CPU sets unreadable)"},
  };
  for (const Case& c : cases) EXPECT_EQ(CoresLine(c.report, c.throttling_off), c.line);
}

// Where the system switches power throttling off (Windows 10 1709 and
// later) the line says so; asking the system again answers as it did.
TEST(PreferFastCores, AllCoresChangesNothing) {
  OnOwnThread([] {
    const int before = UsableCores();
    const std::string line = PreferFastCores(false);
    EXPECT_EQ(line, CoresLine("all (-allcores)", cores_system::SwitchOffPowerThrottling()));
    EXPECT_EQ(UsableCores(), before);
  });
}

TEST(PreferFastCores, RestrictsOnlyToWhatItReports) {
  OnOwnThread([] {
    const int before = UsableCores();
    const std::string report = PreferFastCores(true);
    ASSERT_EQ(report.rfind("cores: ", 0), 0u) << report;
    unsigned chosen = 0;
    unsigned allowed = 0;
    // Both numbers parse only when a restriction was made. "cores: 2 (performance cores only
    // already)" yields one and "cores: all 4" none, so both reach the branch that expects an
    // unchanged count.
    if (std::sscanf(report.c_str(), "cores: %u performance of %u", &chosen, &allowed) == 2) {
      EXPECT_EQ(allowed, static_cast<unsigned>(before));
      EXPECT_LT(chosen, allowed);
      EXPECT_EQ(UsableCores(), static_cast<int>(chosen));
    } else {
      EXPECT_EQ(UsableCores(), before) << report;
    }
  });
}

TEST(ThreadsPerCoreOf, RoundsToNearest) {
  struct Case {
    // The result is seats divided by distinct pairs, so four equal seats give 4/1 = 4; an empty
    // list gives 1.
    std::vector<CoreSeat> seats;
    int threads;
  };
  const Case cases[] = {
      {{}, 1},
      {{{0, 0}, {0, 1}, {0, 2}, {0, 3}}, 1},
      {{{0, 0}, {0, 0}, {0, 1}, {0, 1}}, 2},
      {{{0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}}, 2},  // two of four cores paired: 6/4
      {{{0, 0}, {0, 1}, {0, 0}, {0, 2}, {0, 3}}, 1},          // 5/4
      {{{0, 0}, {1, 0}}, 1},  // equal core numbers in two packages are two cores
      {{{0, 5}, {0, 5}, {0, 5}, {0, 5}}, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThreadsPerCoreOf(c.seats), c.threads) << c.seats.size();
  }
}

}  // namespace
}  // namespace mkav
