/*
 * Computes from its arguments alone where a press lands and where a resized window goes.
 */
#include "gui/window_layout.h"

#include <algorithm>

namespace mainwindow {

Hit HitTest(float x, float y, float width, float height, bool maximised, bool resizable,
            float title_height, float caption_right) {
  if (!maximised && resizable) {
    const bool left = x <= 6, top = y <= 6;
    const bool right = x >= width - 7, bottom = y >= height - 7;
    if (left && top) return Hit::kTopLeft;
    if (right && top) return Hit::kTopRight;
    if (left && bottom) return Hit::kBottomLeft;
    if (right && bottom) return Hit::kBottomRight;
    if (left) return Hit::kLeft;
    if (right) return Hit::kRight;
    if (top) return Hit::kTop;
    if (bottom) return Hit::kBottom;
  }
  return y < title_height && x < caption_right ? Hit::kCaption : Hit::kClient;
}

bool PlaceRequest(const Rect& window, int w, int h, const Rect& work, Rect* placed) {
  // Clamped before the comparison, so an oversized request to a window already filling the work
  // area changes nothing.
  w = std::min(w, work.w);
  h = std::min(h, work.h);
  if (window.w == w && window.h == h) return false;
  // The bracket is twice the centre: at x 100 and 800 wide, a request for 600 gives 500 - 300 =
  // 200.
  int left = (window.x + window.x + window.w) / 2 - w / 2;
  int top = (window.y + window.y + window.h) / 2 - h / 2;
  left = std::max(std::min(left, work.x + work.w - w), work.x);
  top = std::max(std::min(top, work.y + work.h - h), work.y);
  *placed = Rect{left, top, w, h};
  return true;
}

}  // namespace mainwindow
