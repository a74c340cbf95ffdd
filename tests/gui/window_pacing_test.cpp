#include "gui/window_pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace KAV_TEST_FILE_SCOPE {
namespace {

using mainwindow::FrameNeeds;
using mainwindow::FramePacing;

constexpr double kFrame = FramePacing::kFrameSeconds, kWork = FramePacing::kWorkSeconds;
constexpr double kForever = FramePacing::kForever;

FrameNeeds Input() {
  FrameNeeds n;
  n.input = true;
  return n;
}

// The frames a loop draws when it draws each one as soon as it is due and
// no event comes: how long it waits before each, up to `limit` frames or
// a wait for ever. The first frame follows input; `needs` stand for the
// others, each drawing `fingerprint(i)`.
std::vector<double> Waits(const FrameNeeds& needs, int limit, std::uint64_t (*fingerprint)(int) = nullptr) {
  FramePacing pacing;
  double now = 100;
  pacing.Drawn(now, 0, Input());
  std::vector<double> waits;
  for (int i = 1; i <= limit; ++i) {
    const double wait = pacing.Wait(now, needs);
    waits.push_back(wait);
    if (wait == kForever) break;
    now += wait;
    pacing.Drawn(now, fingerprint != nullptr ? fingerprint(i) : 0, needs);
  }
  return waits;
}

TEST(FramePacing, FramesFollowWhatChangesAndStopWhenNothingDoes) {
  FrameNeeds idle, working, minimized, minimized_working, held, caret, caret_working;
  working.working = minimized_working.working = caret_working.working = true;
  minimized.minimized = minimized_working.minimized = true;
  held.held = true;
  caret.caret = 0.5;
  caret_working.caret = 0.1;
  struct Case {
    const char* name;
    FrameNeeds needs;
    std::vector<double> waits;
    std::uint64_t (*fingerprint)(int) = nullptr;
  };
  const Case cases[] = {
      {"input settles in three frames, then the window waits", idle, {kFrame, kFrame, kFrame, kForever}},
      {"a picture that changes by itself is looked at again", idle, {kFrame, kFrame, kFrame, kFrame, kForever},
       [](int i) -> std::uint64_t { return i < 3 ? std::uint64_t(i) : 3; }},
      {"a job is shown four times a second", working, {kFrame, kFrame, kFrame, kWork, kWork, kWork}},
      {"a job's progress changes every frame", working, {kFrame, kFrame, kFrame, kWork, kWork},
       [](int i) -> std::uint64_t { return std::uint64_t(i); }},
      {"a minimised window draws nothing", minimized, {kForever}},
      {"a minimised window keeps a job's steps going", minimized_working, {kWork, kWork}},
      {"a held key or button gets every frame", held, {kFrame, kFrame, kFrame, kFrame, kFrame}},
      {"the caret blinks", caret, {kFrame, kFrame, kFrame, 0.5, 0.5}},
      {"the caret or the job, whichever comes first", caret_working, {kFrame, kFrame, kFrame, 0.1}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = Waits(c.needs, int(c.waits.size()), c.fingerprint);
    ASSERT_EQ(got.size(), c.waits.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.waits[i], 1e-9) << c.name << ", frame " << i + 1;
  }
}

// Input that comes while the window waits makes a frame due at once, but
// never sooner than a display frame after the last one.
TEST(FramePacing, InputIsDrawnAtTheDisplaysPace) {
  FramePacing pacing;
  EXPECT_EQ(pacing.Wait(0, FrameNeeds()), 0) << "the first frame";
  for (int i = 0; i < 5; ++i) pacing.Drawn(10 + i * kFrame, 7, FrameNeeds());
  const double last = 10 + 4 * kFrame;
  EXPECT_EQ(pacing.Wait(last + 5, FrameNeeds()), kForever);
  EXPECT_EQ(pacing.Wait(last + 5, Input()), 0);
  EXPECT_NEAR(pacing.Wait(last + 0.004, Input()), kFrame - 0.004, 1e-9);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
