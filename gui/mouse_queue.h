// Mouse button presses and releases in the order the window system
// delivered them, handed to the library so that every one is seen in a
// frame of its own.
//
// The library looks at the buttons once per frame. A press and its release
// that both arrive between two frames (a tap on a touchpad, a click over a
// remote session, any click while a frame took long because a job keeps
// the processors busy) would otherwise show the button up at both looks,
// and the click would be lost. Here each frame takes events up to the first
// one of a button that already changed in that frame; the rest wait for
// the next frame. A frame that takes an event sees the pointer where that
// event happened, so a click is not moved to where the pointer went after
// it. UI thread only.
#pragma once

#include <imgui.h>

#include <deque>

namespace ui {

class MouseQueue {
 public:
  // Button `button` (0 left, 1 right, 2 middle, 3 and 4 the side buttons)
  // went down or up at (x, y), in window pixels. Other buttons are ignored.
  void Add(int button, bool down, float x, float y);

  // Call once per frame after the platform back end's NewFrame and before
  // the library's: sets `io`'s buttons from the events this frame shows,
  // and its pointer to where the last of them happened; without events the
  // buttons keep their state and the back end's pointer stands. A press of
  // a button already down first shows it up for a frame: its release was
  // delivered elsewhere (to a dialog that ran inside a frame).
  void Feed(ImGuiIO& io);

  // No event waits for a frame.
  bool Empty() const { return events_.empty(); }

 private:
  struct Event {
    int button;
    bool down;
    ImVec2 at;
  };
  std::deque<Event> events_;
  bool down_[ImGuiMouseButton_COUNT] = {};
};

}  // namespace ui
