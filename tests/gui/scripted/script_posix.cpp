// The scripted hooks' window-system side over SDL2 and OpenGL.
#include <SDL.h>
#include <SDL_opengl.h>

#include <algorithm>
#include <cstddef>

#include "gui/window.h"
#include "tests/gui/scripted/script_host.h"

namespace testhooks {

std::string WindowFacts() {
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(mainwindow::g_window, &x, &y);
  SDL_GetWindowSize(mainwindow::g_window, &w, &h);
  const bool resizable = (SDL_GetWindowFlags(mainwindow::g_window) & SDL_WINDOW_RESIZABLE) != 0;
  return "window " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
         std::to_string(h) + " resizable=" + (resizable ? "1" : "0") +
         " title=" + SDL_GetWindowTitle(mainwindow::g_window);
}

void DropOnWindow(float x, float y, const std::string& path) {
  // An SDL2 drop event carries no position, so x and y can only travel as the pointer's place, set
  // before the events are queued.
  SDL_WarpMouseInWindow(mainwindow::g_window, int(x), int(y));
  SDL_Event event{};
  event.type = SDL_DROPBEGIN;
  SDL_PushEvent(&event);
  event.type = SDL_DROPFILE;
  // The receiver of SDL_DROPFILE frees the name with SDL_free, so it gets its own SDL copy.
  event.drop.file = SDL_strdup(path.c_str());
  SDL_PushEvent(&event);
  event.type = SDL_DROPCOMPLETE;
  // The struct is reused, so without this the closing event would also carry the string the
  // receiver frees.
  event.drop.file = nullptr;
  SDL_PushEvent(&event);
}

// An event holds a few characters at most: one character each.
void PostText(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    // For "é", bytes C3 A9, A9 & C0 gives 80, so `end` passes it and both bytes share one event.
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    event.text.windowID = SDL_GetWindowID(mainwindow::g_window);
    // copy() writes no terminator; the zeroed event supplies it.
    text.copy(event.text.text, end - at, at);
    SDL_PushEvent(&event);
    at = end;
  }
}

// OpenGL reads rows bottom first.
std::vector<unsigned char> ReadBackBuffer(int width, int height) {
  const std::size_t row = std::size_t(width) * 3;
  std::vector<unsigned char> pixels(row * std::size_t(height));
  // The default alignment of 4 would pad rows: at width 5, 15 bytes would become 16 and overrun
  // `pixels`.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<unsigned char> top_first(pixels.size());
  for (int y = 0; y < height; ++y) {
    // With height 3, output row 0 comes from read row 2.
    std::copy_n(pixels.begin() + std::ptrdiff_t(std::size_t(height - 1 - y) * row), row,
                top_first.begin() + std::ptrdiff_t(std::size_t(y) * row));
  }
  return top_first;
}

}  // namespace testhooks
