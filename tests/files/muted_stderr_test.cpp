// Muting stderr belongs to one thread: what it prints meanwhile is dropped,
// and what every other thread prints at the same time still arrives.
#include "core/common/muted_stderr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace mkav {
namespace {

TEST(MutedStderr, SilencesOnlyTheThreadThatHoldsIt) {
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
