// The main window: a borderless OpenGL window of the class "MarvaneKavGUI"
// whose title bar the application draws. The window library asks
// `HitTest` where a press lands (resize bands, the drawn title bar as the
// caption that drags the window), and size requests of the screens are
// clamped to the screen's work area and placed around the window's centre.
// UI thread only.
#pragma once

#include <string>

struct SDL_Window;

namespace mainwindow {

inline constexpr char kClass[] = "MarvaneKavGUI";

extern SDL_Window* g_window;  // null before Open and after Destroy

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

// Creates the window centred on the primary screen with its OpenGL context
// (swap interval 1), sized, titled and shaped as the application says; the
// window accepts dropped files unless in task mode. False when there is no
// window or no context (nothing is left open).
bool Open();
// Applies a size request unless the window is maximised.
void ApplySizeRequest(int w, int h);
// The mouse pointer's x in window pixels, read from the display (also
// while another program drags something over the window).
float MouseX();
// The display's identifier of the window, as decimal text; empty when
// there is no window.
std::string NativeId();
// Shows the frame drawn into the back buffer.
void Present();
void Destroy();

}  // namespace mainwindow
