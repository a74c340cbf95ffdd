// A Dear ImGui context without a window, for the widget and logic tests:
// the program's fonts and style, a display of a given size, and frames
// driven by synthetic mouse and keyboard input. One at a time per process.
#pragma once

#include <imgui.h>

#include <functional>
#include <vector>

namespace guitest {

class Headless {
 public:
  explicit Headless(ImVec2 display = ImVec2(900, 520));
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // Input of the frames that follow.
  void Mouse(ImVec2 pos, bool down = false);
  void Enter(bool down);

  // One frame: `draw` runs inside a window covering the display, whose
  // draw list `List()` holds afterwards.
  void Frame(const std::function<void()>& draw);
  // One frame with nothing around `draw` (it begins its own windows).
  void RawFrame(const std::function<void()>& draw);
  ImDrawList* List() const { return list_; }

 private:
  ImDrawList* list_ = nullptr;
};

// The vertices that `draw` adds to the current window's draw list.
std::vector<ImDrawVert> Drawn(const std::function<void()>& draw);

ImU32 Rgb(ImU32 col);  // the colour without its alpha

}  // namespace guitest
