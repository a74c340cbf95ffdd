/*
 * Owns the one SDL window of the program and its OpenGL context. OpenDisplay has to succeed before
 * Open, which relies on the video subsystem it starts; Destroy takes window and context down
 * again. Sizes, title and shape come from app, while HitTest and PlaceRequest do the geometry. The
 * functions in plat act on the same window handle. A wake travels from WakeLoop through SDL's
 * event queue to TakeWake, with two atomics holding its event type and whether one is already
 * waiting.
 */
#include "gui/window.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "gui/app.h"
#include "gui/platform.h"

namespace mainwindow {

SDL_Window* g_window = nullptr;

namespace {

SDL_GLContext g_context = nullptr;
// The loop's own event type, once registered (0 before), and whether a wake
// waits in the queue.
std::atomic<Uint32> g_wake_type{0};
std::atomic<bool> g_wake_posted{false};

SDL_HitTestResult OnHitTest(SDL_Window* window, const SDL_Point* point, void*) {
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  const bool maximised = (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) != 0;
  switch (HitTest(float(point->x), float(point->y), float(w), float(h), maximised, app::Resizable(),
                  app::TitleHeight(), app::CaptionRight())) {
    case Hit::kCaption: return SDL_HITTEST_DRAGGABLE;
    case Hit::kLeft: return SDL_HITTEST_RESIZE_LEFT;
    case Hit::kRight: return SDL_HITTEST_RESIZE_RIGHT;
    case Hit::kTop: return SDL_HITTEST_RESIZE_TOP;
    case Hit::kBottom: return SDL_HITTEST_RESIZE_BOTTOM;
    case Hit::kTopLeft: return SDL_HITTEST_RESIZE_TOPLEFT;
    case Hit::kTopRight: return SDL_HITTEST_RESIZE_TOPRIGHT;
    case Hit::kBottomLeft: return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    case Hit::kBottomRight: return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    // Ends in SDL_HITTEST_NORMAL, so the press arrives as an ordinary mouse event; with the other
    // answers the window system moves or resizes the window itself.
    case Hit::kClient: break;
  }
  return SDL_HITTEST_NORMAL;
}

bool Maximised() {
  return g_window != nullptr && (SDL_GetWindowFlags(g_window) & SDL_WINDOW_MAXIMIZED) != 0;
}

}  // namespace

bool OpenDisplay(std::string* why) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // X11 wins when both variables are set, and an empty variable counts as missing: an empty
  // DISPLAY beside a filled WAYLAND_DISPLAY selects wayland.
  const bool on_x11 = x11 != nullptr && *x11 != '\0';
  if (!on_x11 && (wayland == nullptr || *wayland == '\0')) {
    *why = "DISPLAY is not set (nor WAYLAND_DISPLAY)";
    return false;
  }
  // SDL_VIDEODRIVER, when the user sets it, still decides.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, on_x11 ? "x11" : "wayland");
  if (SDL_Init(SDL_INIT_VIDEO) == 0) return true;
  *why = std::string("no display server answers at ") + (on_x11 ? "DISPLAY=" : "WAYLAND_DISPLAY=") +
         (on_x11 ? x11 : wayland) + " (" + SDL_GetError() + ")";
  return false;
}

bool Open() {
  int w = 0, h = 0;
  app::StartSize(&w, &h);
  SDL_DisplayMode screen;
  int x = 0, y = 0;
  // If the desktop mode cannot be read the window starts at 0, 0. A 1000 × 700 window on a 1920 ×
  // 1080 screen starts at 460, 190.
  if (SDL_GetDesktopDisplayMode(0, &screen) == 0) {
    x = (screen.w - w) / 2;
    y = (screen.h - h) / 2;
  }
  // SDL reads these attributes when it creates the window and the context, so they must be set
  // before both.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  // Hidden until the last step, so a failed context never shows a window.
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN;
  if (app::Resizable()) flags |= SDL_WINDOW_RESIZABLE;
  g_window = SDL_CreateWindow(app::WindowTitle().c_str(), x, y, w, h, flags);
  if (g_window == nullptr) return false;
  app::MinSize(&w, &h);
  SDL_SetWindowMinimumSize(g_window, w, h);
  SDL_SetWindowHitTest(g_window, OnHitTest, nullptr);
  g_context = SDL_GL_CreateContext(g_window);
  if (g_context == nullptr) {
    // Copes with the missing context and sets g_window back to null.
    Destroy();
    return false;
  }
  SDL_GL_MakeCurrent(g_window, g_context);
  const Uint32 wake = SDL_RegisterEvents(1);
  // When SDL has no event number left the type stays 0, and WakeLoop then posts nothing.
  if (wake != Uint32(-1)) g_wake_type = wake;
  SDL_GL_SetSwapInterval(1);
  SDL_EventState(SDL_DROPFILE, app::IsTask() ? SDL_DISABLE : SDL_ENABLE);
  SDL_EventState(SDL_DROPBEGIN, app::IsTask() ? SDL_DISABLE : SDL_ENABLE);
  SDL_EventState(SDL_DROPCOMPLETE, app::IsTask() ? SDL_DISABLE : SDL_ENABLE);
  SDL_ShowWindow(g_window);
  return true;
}

void ApplySizeRequest(int w, int h) {
  if (g_window == nullptr || Maximised()) return;
  Rect window, work;
  SDL_GetWindowPosition(g_window, &window.x, &window.y);
  SDL_GetWindowSize(g_window, &window.w, &window.h);
  SDL_Rect bounds;
  // A failed lookup gives a negative index, which becomes display 0.
  const int display = std::max(0, SDL_GetWindowDisplayIndex(g_window));
  // The usable bounds leave out panels and docks; the full bounds stand in when they cannot be
  // had, and without either the request is dropped.
  if (SDL_GetDisplayUsableBounds(display, &bounds) != 0 && SDL_GetDisplayBounds(display, &bounds) != 0) {
    return;
  }
  work = Rect{bounds.x, bounds.y, bounds.w, bounds.h};
  Rect placed;
  if (!PlaceRequest(window, w, h, work, &placed)) return;
  SDL_SetWindowSize(g_window, placed.w, placed.h);
  SDL_SetWindowPosition(g_window, placed.x, placed.y);
}

float MouseX() {
  int gx = 0, gy = 0, wx = 0, wy = 0;
  SDL_GetGlobalMouseState(&gx, &gy);
  if (g_window != nullptr) SDL_GetWindowPosition(g_window, &wx, &wy);
  // Both positions are in desktop coordinates: a pointer at 500 over a window at 460 gives 40.
  return float(gx - wx);
}

bool Minimized() {
  return g_window != nullptr && (SDL_GetWindowFlags(g_window) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
}

void Present() { SDL_GL_SwapWindow(g_window); }

bool TakeWake(const SDL_Event& event) {
  if (g_wake_type == 0 || event.type != g_wake_type) return false;
  // Cleared as the wake is taken, so a change that comes while the loop handles this one posts a
  // new wake.
  g_wake_posted = false;
  return true;
}

void Destroy() {
  // Zeroed first, so that later WakeLoop calls return without posting.
  g_wake_type = 0;
  if (g_context != nullptr) SDL_GL_DeleteContext(g_context);
  g_context = nullptr;
  if (g_window != nullptr) SDL_DestroyWindow(g_window);
  g_window = nullptr;
}

}  // namespace mainwindow

namespace plat {

void Close() {
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
}

void WakeLoop() {
  SDL_Event wake{};
  wake.type = mainwindow::g_wake_type;
  // The exchange lets only the first caller post; the others find true and rely on the wake
  // already queued.
  if (wake.type == 0 || mainwindow::g_wake_posted.exchange(true)) return;
  // Without a queued event no TakeWake would clear the flag, and every later wake would be
  // swallowed.
  if (SDL_PushEvent(&wake) != 1) mainwindow::g_wake_posted = false;
}

void Minimize() {
  if (mainwindow::g_window != nullptr) SDL_MinimizeWindow(mainwindow::g_window);
}

// A window without resize bands (task mode) is never maximised.
void ToggleMaximize() {
  if (mainwindow::g_window == nullptr || !app::Resizable()) return;
  if (mainwindow::Maximised()) {
    SDL_RestoreWindow(mainwindow::g_window);
  } else {
    SDL_MaximizeWindow(mainwindow::g_window);
  }
}

bool IsMaximized() { return mainwindow::Maximised(); }

}  // namespace plat

// The display's own header defines macros (None, Status, ...) that would
// clash with names above, so it comes last.
#include <SDL_syswm.h>

namespace mainwindow {

std::string NativeId() {
  if (g_window == nullptr) return std::string();
  SDL_SysWMinfo info;
  // SDL checks this version before filling the structure, so it must be set first. Under Wayland
  // the result is empty too.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(g_window, &info) || info.subsystem != SDL_SYSWM_X11) return std::string();
  return std::to_string(static_cast<unsigned long>(info.info.x11.window));
}

}  // namespace mainwindow
