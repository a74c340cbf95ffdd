// mkav_gui, the graphical program: start-up, the frame loop and the end.
//
// The arguments decide task mode before anything else; the process keeps to
// its fastest cores; then the borderless window, its OpenGL context and the
// immediate-mode library with its fonts come up, and the command line opens
// its screen. Each pass of the loop drains the pending events, applies a
// size a screen asked for, draws one frame and presents it. A frame whose
// drawing is the same as the one on the screen is not presented again, one
// that differs only inside the field being edited (its caret blinking) is
// drawn there alone, and no pass is shorter than a sixtieth of a second, so
// an idle window costs next to nothing also where presenting does not wait
// for the display and frames are drawn in software. At
// the end a job that will not stop within its grace period ends the process
// at once with exit code 1, its temporary files removed.
#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/app.h"
#include "gui/file_association_xdg.h"
#include "gui/frame_cache.h"
#include "gui/imgui_shims.h"
#include "gui/mouse_queue.h"
#include "gui/test_hooks.h"
#include "gui/widgets.h"
#include "gui/window.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60;
// While a job runs and the user does nothing, its progress is presented four
// times a second: each presented frame is drawn whole, and with a software
// renderer (no graphics card, a remote display) ten a second took about 5 %
// of a core from the job; four still move the ring and the bar smoothly.
constexpr double kJobPresentSeconds = 0.25;
constexpr char kShaderVersion[] = "#version 130";
const ImVec4 kBackground(0.02f, 0.06f, 0.13f, 1.0f);

// The window system's buttons as they went down and up; the back end would
// only see where they stand at each frame.
ui::MouseQueue g_mouse;

// SDL's button numbers as the library counts them; -1 for others.
int ButtonIndex(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return ImGuiMouseButton_Left;
    case SDL_BUTTON_RIGHT: return ImGuiMouseButton_Right;
    case SDL_BUTTON_MIDDLE: return ImGuiMouseButton_Middle;
    case SDL_BUTTON_X1: return 3;
    case SDL_BUTTON_X2: return 4;
    default: return -1;
  }
}

// Presents the frame drawn whole, or (`region` not null) drawn only inside
// the region over the frame on the screen.
void Render(const ImVec4* region) {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(mainwindow::g_window, &w, &h);
  const bool whole = framecache::Draw(ImGui::GetDrawData(), w, h, kBackground, region);
#ifdef KAV_GUI_TESTING
  testhooks::Presenting(w, h, whole);
#else
  (void)whole;
#endif
  mainwindow::Present();
}

bool Empty(const ImVec4& r) { return r.z <= r.x || r.w <= r.y; }
bool Same(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

void RunFrames() {
  std::uint64_t on_screen = 0;
  // The edited field's rectangle in the frame on the screen, and what lay
  // outside it: a frame that differs only inside the same rectangle (its
  // caret blinked) is drawn there alone.
  ImVec4 on_screen_field;
  std::uint64_t on_screen_outside = 0;
  Uint64 presented = 0;  // when a frame was last presented
  bool redraw = true;  // the screen's content is unknown: exposed, resized, first frame
  bool dragging = false;
  bool taken = false;  // the first file of the running drag went to the application
  for (;;) {
    const Uint64 start = SDL_GetPerformanceCounter();
    bool quit = false;
    SDL_Event event;
    bool input = false;
    while (SDL_PollEvent(&event)) {
      input = true;
      if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP) {
        g_mouse.Add(ButtonIndex(event.button.button), event.type == SDL_MOUSEBUTTONDOWN, float(event.button.x),
                    float(event.button.y));
        continue;
      }
      ImGui_ImplSDL2_ProcessEvent(&event);
      switch (event.type) {
        case SDL_QUIT:
          quit = true;
          break;
        case SDL_WINDOWEVENT:
          quit |= event.window.event == SDL_WINDOWEVENT_CLOSE;
          redraw = true;
          break;
        case SDL_DROPBEGIN:
          dragging = true;
          taken = false;
          break;
        case SDL_DROPFILE:
          if (!taken) app::Drop(event.drop.file, mainwindow::MouseX());
          taken = dragging;
          SDL_free(event.drop.file);
          break;
        case SDL_DROPCOMPLETE:
          dragging = taken = false;
          break;
        default:
          break;
      }
    }
    if (quit) return;
    input |= !g_mouse.Empty();  // a release that waited for this frame
    int w = 0, h = 0;
    if (app::TakeWantedSize(&w, &h)) mainwindow::ApplySizeRequest(w, h);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    g_mouse.Feed(ImGui::GetIO());
#ifdef KAV_GUI_TESTING
    testhooks::BeforeFrame();
#endif
    ImGui::NewFrame();
    bool drawn = false;
    bool must = false;
#ifdef KAV_GUI_TESTING
    drawn = testhooks::DrawFrame();
    must = testhooks::MustPresent();
#endif
    if (!drawn) app::Frame();
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    const std::uint64_t fingerprint = framecache::Fingerprint(data);
    const double since_present = double(start - presented) / double(SDL_GetPerformanceFrequency());
    const bool due = input || !app::Busy() || since_present >= kJobPresentSeconds;
    if (redraw || must || (fingerprint != on_screen && due)) {
      const ImVec4 field = ui::EditedField();
      const std::uint64_t outside = Empty(field) ? 0 : framecache::Outside(data, field);
      const bool confined = !redraw && !Empty(field) && Same(field, on_screen_field) && outside == on_screen_outside;
      Render(confined ? &field : nullptr);
      on_screen = fingerprint;
      on_screen_field = field;
      on_screen_outside = outside;
      redraw = false;
      presented = start;
    }

    const double elapsed =
        double(SDL_GetPerformanceCounter() - start) / double(SDL_GetPerformanceFrequency());
    if (elapsed < kFrameSeconds) SDL_Delay(static_cast<Uint32>((kFrameSeconds - elapsed) * 1000));
  }
}

// "--register" and "--unregister" end the run: no window, only a message
// box (or, where none can be shown, the message on the terminal).
int RunRegistration(const filetype::RegistrationForm& form) {
  filetype::XdgStore store(filetype::FoldersFromEnvironment());
  const auto show = [](const std::string& text, bool error) {
    const Uint32 flags = error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
    if (SDL_ShowSimpleMessageBox(flags, "Marvane KAV", text.c_str(), nullptr) != 0) {
      std::fprintf(error ? stderr : stdout, "%s\n", text.c_str());
    }
  };
  return filetype::RunRegistrationForm(form, store, filetype::OwnProgramPath(), show);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const filetype::RegistrationForm registration = filetype::ParseRegistrationForm(args);
  if (registration.active) return RunRegistration(registration);
  app::ParseCommandLine(args);
  app::Init();

  SDL_SetHint("SDL_VIDEO_X11_WMCLASS", mainwindow::kClass);
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0 || !mainwindow::Open()) {
    std::fprintf(stderr, "mkav_gui: cannot open the window: %s\n", SDL_GetError());
    SDL_Quit();
    return 1;
  }

  ui::CreateContext();
  app::ApplyStyle();
  ImGui_ImplSDL2_InitForOpenGL(mainwindow::g_window, SDL_GL_GetCurrentContext());
  ImGui_ImplOpenGL3_Init(kShaderVersion);
  ui::LoadFonts(ImGui::GetIO().Fonts);

  app::OpenCommandLine(args);
#ifdef KAV_GUI_TESTING
  testhooks::Start();
#endif
  RunFrames();

  if (!app::Shutdown()) _exit(1);
  framecache::Release();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  mainwindow::Destroy();
  SDL_Quit();
  return 0;
}
