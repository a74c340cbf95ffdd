// The main window on Linux: a borderless OpenGL window of the class
// "MarvaneKavGUI" whose title bar the application draws. The window library
// asks `HitTest` where a press lands, and size requests of the screens are
// placed by `PlaceRequest` (window_layout.h). UI thread only.
#pragma once

#include <string>

#include "gui/window_layout.h"

struct SDL_Window;
union SDL_Event;

namespace mainwindow {

extern SDL_Window* g_window;  // null before Open and after Destroy

// Connects to the display server named by DISPLAY (X11) or else
// WAYLAND_DISPLAY, with the window library's video set up for it alone: its
// stand-ins without a screen would run a window that nobody sees. False
// with the reason in `*why` when neither is named or the server does not
// answer.
bool OpenDisplay(std::string* why);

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
// The window is minimised: nothing of it is shown.
bool Minimized();
// Shows the frame drawn into the back buffer.
void Present();
// Whether `event` is the wake of plat::WakeLoop; taking it lets the next
// wake post another.
bool TakeWake(const SDL_Event& event);
void Destroy();

}  // namespace mainwindow
