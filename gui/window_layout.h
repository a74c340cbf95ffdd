// Where a press lands on the main window and where the window goes for a
// size a screen asked for: the same on every platform, whose window code
// turns the answers into its own terms. Pure.
#pragma once

namespace mainwindow {

inline constexpr char kClass[] = "MarvaneKavGUI";

enum class Hit { kClient, kCaption, kLeft, kRight, kTop, kBottom, kTopLeft, kTopRight, kBottomLeft, kBottomRight };

// Where a press at (x, y), in pixels from the window's top-left corner,
// lands in a window of `width` × `height`. Resize bands (6 px at the left
// and top edges, 7 px at the right and bottom, corners first) exist only
// when the window is resizable and not maximised; above `title_height` and
// left of `caption_right` lies the caption; everything else is client.
Hit HitTest(float x, float y, float width, float height, bool maximised, bool resizable,
            float title_height, float caption_right);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Where the window `window` goes for a requested size w × h inside the
// work area `work`: the size clamped to the work area, the centre kept,
// then moved inside the work area. False (and `*placed` untouched) when the
// window already has that size.
bool PlaceRequest(const Rect& window, int w, int h, const Rect& work, Rect* placed);

}  // namespace mainwindow
