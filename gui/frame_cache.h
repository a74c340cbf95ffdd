// The frame as the window shows it, kept in an offscreen framebuffer of the
// window's size. A frame is drawn into it whole, or only inside one
// rectangle when nothing outside that rectangle changed since the frame on
// the screen (the caret blinking in the field being edited), and then
// copied to the window: with a software renderer drawing a whole frame
// costs about a tenth of a second of processor time, copying one next to
// nothing. UI thread only, with the window's OpenGL context current.
#pragma once

#include <imgui.h>


namespace framecache {

// Draws `data` into the cache at `width` × `height` pixels, filled first
// with `background`: whole when `region` is null, the cache was just made
// (the first frame, a new size) or the display is scaled; else only the
// pixels inside *region, over the frame the cache holds (the commands' clip
// rectangles are narrowed to it). Then copies the cache to the window's
// back buffer. True when the frame was drawn whole. Without an offscreen
// framebuffer every frame is drawn whole straight into the back buffer.
bool Draw(ImDrawData* data, int width, int height, const ImVec4& background, const ImVec4* region);

// Frees the framebuffer; the next Draw makes a new one.
void Release();

}  // namespace framecache
