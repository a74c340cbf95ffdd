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
      {"a minimised window keeps a job's steps going, drawing its start at once", minimized_working,
       {kFrame, kWork, kWork}},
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

// What stood for the last frames changed while nobody touched the window: a
// job ended (the last frame drawn while it ran, no settle frames left, no
// caret), a log line came, a task went on to its next archive. The frame is
// due at once, at the display's pace, minimised or not; nothing changed, the
// window waits on.
TEST(FramePacing, AChangeOfWhatIsShownIsDrawnAtOnce) {
  FrameNeeds idle, running, ended, logged, minimized_step, minimized;
  running.working = true;
  running.shown = ended.shown = 4;
  ended.shown = 5;
  logged.shown = 9;
  minimized.minimized = minimized_step.minimized = true;
  minimized_step.shown = 1;
  struct Case {
    const char* name;
    FrameNeeds drawn_with, now;
    double wait;
  };
  const Case cases[] = {
      {"a job ended after the last frame", running, ended, 0},
      {"a job ended with nothing else counted", running, FrameNeeds{}, 0},
      {"a job ran, nothing changed", running, running, kWork - 0.1},
      {"a log line came to an idle window", idle, logged, 0},
      {"a task's next step while minimised", minimized, minimized_step, 0},
      {"an idle window, nothing changed", idle, idle, kForever},
      {"a minimised window, nothing changed", minimized, minimized, kForever},
  };
  for (const Case& c : cases) {
    FramePacing pacing;
    pacing.Drawn(100, 7, Input());
    for (int i = 1; i <= 3; ++i) pacing.Drawn(100 + i * kFrame, 7, c.drawn_with);  // settled
    const double last = 100 + 3 * kFrame;
    EXPECT_NEAR(pacing.Wait(last + 0.1, c.now), c.wait, 1e-9) << c.name;
    if (c.wait == 0) {
      EXPECT_NEAR(pacing.Wait(last + 0.004, c.now), kFrame - 0.004, 1e-9) << c.name << ": at the display's pace";
      pacing.Drawn(last + 0.1, 7, c.now);
      EXPECT_EQ(pacing.Wait(last + 1, c.now), kForever) << c.name << ": drawn once";
    }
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
