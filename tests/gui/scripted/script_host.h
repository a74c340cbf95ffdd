// What the scripted hooks need from the window system they run on: the
// window's facts, a drop delivered the way the system delivers one, typed
// text, and the presented back buffer read back.
#pragma once

#include <string>
#include <vector>

namespace testhooks {

// "window X Y W H resizable=R title=T": the main window's place and size
// in screen pixels, whether its edges resize it, and its title.
std::string WindowFacts();

// Drops `path` on the main window with the pointer at (x, y) in window
// pixels, through the same events a drop from a file manager gives.
void DropOnWindow(float x, float y, const std::string& path);

// Delivers `text` (UTF-8) to the main window as the window system delivers
// typed text, through the event queue the frame loop reads: posted WM_CHAR
// messages, one per UTF-16 unit, on Windows; text-input events on Linux.
void PostText(const std::string& text);

// The back buffer of `width` × `height` pixels about to be presented, as
// RGB triples, top row first.
std::vector<unsigned char> ReadBackBuffer(int width, int height);

}  // namespace testhooks
