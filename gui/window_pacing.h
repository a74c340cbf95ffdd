// When the frame loop draws its next frame. A window that nobody uses and
// that has nothing to show draws nothing and waits for the window system:
// frames follow input (and a few more, until what they draw settles), every
// change of what the screens show besides (a job's start and end, a log
// line, a listing, the next step of a task) is drawn at once, a running job
// or a loading listing is shown a few times a second, the caret of the
// field being edited when it blinks, and a minimised window only keeps a
// job's steps going. Frames never follow each other faster than the
// display's sixty a second. The same on every platform; the loops bring the
// clock and the facts, and wake for each such change (platform.h,
// WakeLoop). UI thread only.
#pragma once

#include <cstdint>

namespace mainwindow {

// What stands when the loop asks for its next frame.
struct FrameNeeds {
  bool input = false;      // events arrived since the last frame, or wait in the input queue
  bool held = false;       // a mouse button or a key is down
  bool working = false;    // a job runs or an archive is being listed
  bool minimized = false;  // nothing of the window is shown
  double caret = -1;       // seconds from the last frame until the edited field's caret blinks; -1 without one
  // Counts the changes of what the screens show besides input and a job's
  // progress (app::Changes): one that differs from the count the last
  // frame was drawn with makes a frame due.
  std::uint64_t shown = 0;
};

// A steady clock, in seconds: what the loops give the pacing as now.
double SteadySeconds();

class FramePacing {
 public:
  // No frame is asked for: wait for the window system's next event.
  static constexpr double kForever = -1;
  static constexpr double kFrameSeconds = 1.0 / 60;
  // How often a job's progress or a listing is shown while nothing else
  // changes: four times a second moves the bar smoothly and takes next to
  // nothing from the job, also where frames are drawn in software.
  static constexpr double kWorkSeconds = 0.25;

  // A frame was drawn at `now` (seconds of a steady clock), the picture it
  // drew summed up as `fingerprint`, with `needs` as they stood for it.
  void Drawn(double now, std::uint64_t fingerprint, const FrameNeeds& needs);

  // Seconds from `now` until the next frame is due (0: at once), or
  // kForever when only an event can make one due.
  double Wait(double now, const FrameNeeds& needs) const;

 private:
  // What stood for the last frame changed since: a job started or ended, a
  // listing came, or the count of other changes moved on.
  bool Changed(const FrameNeeds& needs) const { return needs.shown != shown_ || needs.working != working_; }

  // After input the library needs a few frames before what it draws stands
  // still (hover, a popup opening, a window finding its size).
  static constexpr int kSettleFrames = 3;
  bool drawn_ = false;
  double last_ = 0;  // when the last frame was drawn
  std::uint64_t fingerprint_ = 0;
  std::uint64_t shown_ = 0;  // the count of changes the last frame was drawn with
  bool working_ = false;     // and whether work ran then
  int settling_ = kSettleFrames;  // frames still to draw at the display's pace
};

}  // namespace mainwindow
