#include "gui/window_pacing.h"

#include <algorithm>
#include <chrono>

namespace mainwindow {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void FramePacing::Drawn(double now, std::uint64_t fingerprint, const FrameNeeds& needs) {
  const bool changed = !drawn_ || fingerprint != fingerprint_;
  if (needs.input) {
    settling_ = kSettleFrames;
  } else if (changed && !needs.working) {
    // Something that no input caused changed (a job ended, the next one of
    // a task began): look again until it stands still. While work runs its
    // progress changes every frame and is followed at its own pace.
    settling_ = std::max(settling_ - 1, 1);
  } else if (settling_ > 0) {
    --settling_;
  }
  drawn_ = true;
  last_ = now;
  fingerprint_ = fingerprint;
  shown_ = needs.shown;
  working_ = needs.working;
}

double FramePacing::Wait(double now, const FrameNeeds& needs) const {
  if (!drawn_) return 0;
  const auto until = [&](double when) { return std::max(0.0, when - now); };
  // A change is drawn at once also where nothing is shown: a task goes on
  // to its next archive while the window is minimised.
  if (needs.input || Changed(needs)) return until(last_ + kFrameSeconds);
  if (needs.minimized) return needs.working ? until(last_ + kWorkSeconds) : kForever;
  if (needs.held || settling_ > 0) return until(last_ + kFrameSeconds);
  double wait = kForever;
  if (needs.working) wait = until(last_ + kWorkSeconds);
  if (needs.caret >= 0) {
    const double blink = until(last_ + std::max(needs.caret, kFrameSeconds));
    wait = wait == kForever ? blink : std::min(wait, blink);
  }
  return wait;
}

}  // namespace mainwindow
