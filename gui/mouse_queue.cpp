#include "gui/mouse_queue.h"

namespace ui {

void MouseQueue::Add(int button, bool down, float x, float y) {
  if (button < 0 || button >= ImGuiMouseButton_COUNT) return;
  events_.push_back(Event{button, down, ImVec2(x, y)});
}

void MouseQueue::Feed(ImGuiIO& io) {
  bool changed[ImGuiMouseButton_COUNT] = {};
  while (!events_.empty()) {
    Event& e = events_.front();
    if (changed[e.button]) break;
    if (e.down == down_[e.button] && !e.down) {
      events_.pop_front();  // a release of a button already up changes nothing
      continue;
    }
    // A press of a button held down: its release went elsewhere, so this
    // frame shows the release and the press waits for the next.
    down_[e.button] = !down_[e.button];
    changed[e.button] = true;
    io.MousePos = e.at;
    if (down_[e.button] == e.down) events_.pop_front();
  }
  for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) io.MouseDown[b] = down_[b];
}

}  // namespace ui
