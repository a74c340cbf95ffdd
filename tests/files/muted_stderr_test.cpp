// Muting stderr belongs to one thread: what it prints meanwhile is dropped,
// and what every other thread prints at the same time still arrives.
#include "core/common/muted_stderr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "tests/support/host.h"

namespace mkav {
namespace {

TEST(MutedStderr, SilencesOnlyTheThreadThatHoldsIt) {
  if (!kavtest::StderrReplaceable()) {
    GTEST_SKIP() << "the Windows C runtime has no stream of the program's functions to put in "
                    "stderr's place (and the Windows libraries print nothing there)";
  }
  testing::internal::CaptureStderr();
  std::fprintf(stderr, "before;");
  std::promise<void> muted, printed;
  std::thread quiet([&] {
    const MutedStderr guard;
    {
      const MutedStderr nested;
      std::fprintf(stderr, "dropped nested;");
    }
    std::fprintf(stderr, "dropped;");
    muted.set_value();
    printed.get_future().wait();  // the other thread prints while this one is muted
    std::fprintf(stderr, "dropped too;");
  });
  muted.get_future().wait();
  std::fprintf(stderr, "while muted;");
  printed.set_value();
  quiet.join();
  std::thread([] { std::fprintf(stderr, "another thread;"); }).join();
  std::fprintf(stderr, "after;");
  std::fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "before;while muted;another thread;after;");
}

}  // namespace
}  // namespace mkav
