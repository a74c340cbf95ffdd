// mkav_gui, the graphical program: start-up, the frame loop and the end.
//
// "--help" prints the command-line forms and "--register" or "--unregister"
// do their work without a window; any other run first makes sure a display
// server answers and ends at once, with the reason, when none does. The
// arguments decide task mode; the process keeps to its fastest cores; then
// the borderless window, its OpenGL context and the immediate-mode library
// with its fonts come up, and the command line opens its screen. The loop
// waits for the window system until a frame is due (window_pacing.h: after
// input, at each change a job makes, which wakes it, while a job runs, when
// the caret blinks; an idle window draws nothing), takes the events that
// came, applies a size a screen asked for, draws one frame and presents it.
// A frame whose drawing is the same as the one on the screen is not
// presented again, and one that differs only inside the field being edited
// (its caret blinking) is drawn there alone, which matters where frames are
// drawn in software. A frame that met characters the fonts were not baked
// with is drawn again once they are. At the end a job that will not stop
// within its grace period ends the process at once with exit code 1, its
// temporary files removed.
#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/app.h"
#include "gui/file_association_xdg.h"
#include "gui/frame_cache.h"
#include "gui/frame_fingerprint.h"
#include "gui/imgui_shims.h"
#include "gui/input_queue.h"
#include "gui/job_controller.h"
#include "gui/test_hooks.h"
#include "gui/widgets.h"
#include "gui/window.h"
#include "gui/window_pacing.h"

namespace {

constexpr char kShaderVersion[] = "#version 130";
const ImVec4 kBackground(0.02f, 0.06f, 0.13f, 1.0f);

// The window system's buttons, keys and text as they came; the back end
// would only see where the buttons and keys stand at each frame.
ui::InputQueue g_input;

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

ui::Modifiers ModifiersOf(Uint16 mod) {
  ui::Modifiers mods;
  mods.ctrl = (mod & KMOD_CTRL) != 0;
  mods.shift = (mod & KMOD_SHIFT) != 0;
  mods.alt = (mod & KMOD_ALT) != 0;
  mods.super = (mod & KMOD_GUI) != 0;
  return mods;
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

// The state of the loop between frames.
struct Loop {
  mainwindow::FramePacing pacing;
  double caret = -1;  // the caret's next blink, in seconds after the last frame
  bool input = false;   // events came since the last frame
  bool redraw = true;   // the screen's content is unknown: exposed, resized, first frame
  bool quit = false;
  bool dragging = false;
  bool taken = false;  // the first file of the running drag went to the application
  std::uint64_t on_screen = 0;
  // The edited field's rectangle in the frame on the screen, and what lay
  // outside it: a frame that differs only inside the same rectangle (its
  // caret blinked) is drawn there alone.
  ImVec4 on_screen_field;
  std::uint64_t on_screen_outside = 0;
  double presented = 0;  // when a frame was last presented
  std::uint64_t presented_shown = 0;  // the count of changes it was drawn with

  mainwindow::FrameNeeds Needs() const {
    mainwindow::FrameNeeds needs;
    needs.input = input || redraw || !g_input.Empty();
#ifdef KAV_GUI_TESTING
    needs.input |= testhooks::Driving();
#endif
    needs.held = g_input.Held();
    needs.working = app::Busy() || g_app.loading;
    needs.minimized = mainwindow::Minimized();
    needs.caret = caret;
    needs.shown = app::Changes();
    return needs;
  }

  void Handle(SDL_Event& event) {
    // A wake only says that something changed, which the pacing sees.
    if (mainwindow::TakeWake(event)) return;
    input = true;
    switch (event.type) {
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        g_input.AddButton(ButtonIndex(event.button.button), event.type == SDL_MOUSEBUTTONDOWN, float(event.button.x),
                          float(event.button.y));
        return;
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        g_input.AddKey(event.key.keysym.scancode, event.type == SDL_KEYDOWN, ModifiersOf(event.key.keysym.mod));
        return;
      case SDL_TEXTINPUT:
        g_input.AddText(event.text.text);
        return;
      default:
        break;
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

  // Waits until a frame is due, taking the events that come meanwhile.
  // The window library turns SIGTERM and SIGINT into a quit event only when
  // it looks at its events, and its wait does not wake for them: no wait is
  // longer than half a second.
  void Wait() {
    constexpr double kLongestWait = 0.5;
    SDL_Event event;
    for (;;) {
      double wait = pacing.Wait(mainwindow::SteadySeconds(), Needs());
      if (wait == 0) break;
      if (wait == mainwindow::FramePacing::kForever || wait > kLongestWait) wait = kLongestWait;
      if (SDL_WaitEventTimeout(&event, int(std::ceil(wait * 1000))) != 0) Handle(event);
      if (quit) return;
    }
    while (SDL_PollEvent(&event)) Handle(event);
  }

  // Draws one frame; presents it unless it shows what the screen shows.
  void Frame() {
    int w = 0, h = 0;
    if (app::TakeWantedSize(&w, &h)) mainwindow::ApplySizeRequest(w, h);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    g_input.Feed(ImGui::GetIO());
#ifdef KAV_GUI_TESTING
    testhooks::BeforeFrame();
#endif
    const mainwindow::FrameNeeds needs = Needs();
    input = false;
    ImGui::NewFrame();
    bool drawn = false;
    bool must = false;
#ifdef KAV_GUI_TESTING
    drawn = testhooks::DrawFrame();
    must = testhooks::MustPresent();
#endif
    if (!drawn) app::Frame();
    ImGui::Render();
    const double now = mainwindow::SteadySeconds();
    const ImDrawData* data = ImGui::GetDrawData();
    const std::uint64_t fingerprint = framecache::Fingerprint(data);
    caret = ui::CaretWait();
    pacing.Drawn(now, fingerprint, needs);
    if (ui::FontsWanted()) {
      // Drawn with glyphs the atlas lacks: baked anew and drawn again at
      // once, the frame with the stand-ins never shown.
      ui::RebuildFonts(ImGui::GetIO().Fonts);
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
      redraw = true;
      return;
    }
    if (needs.minimized) return;
    // While work runs its progress is shown a few times a second; input and
    // every other change at once.
    const bool due = needs.input || !needs.working || needs.shown != presented_shown ||
                     now - presented >= mainwindow::FramePacing::kWorkSeconds;
    if (redraw || must || (fingerprint != on_screen && due)) {
      const ImVec4 field = ui::EditedField();
      const std::uint64_t outside = Empty(field) ? 0 : framecache::Outside(data, field);
      const bool confined = !redraw && !Empty(field) && Same(field, on_screen_field) && outside == on_screen_outside;
      Render(confined ? &field : nullptr);
      on_screen = fingerprint;
      on_screen_field = field;
      on_screen_outside = outside;
      redraw = false;
      presented = now;
      presented_shown = needs.shown;
    }
  }
};

void RunFrames() {
  Loop loop;
  for (;;) {
    loop.Wait();
    if (loop.quit) return;
    loop.Frame();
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
  if (app::AsksForHelp(args)) {
    std::fputs(app::Usage().c_str(), stderr);
    return 1;
  }
  const filetype::RegistrationForm registration = filetype::ParseRegistrationForm(args);
  if (registration.active) return RunRegistration(registration);
  // The window library reads the window's class from the environment, not
  // from its hints; one the user set stands.
  setenv("SDL_VIDEO_X11_WMCLASS", mainwindow::kClass, 0);
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  std::string why;
  if (!mainwindow::OpenDisplay(&why)) {
    std::fprintf(stderr, "mkav_gui: cannot open a display: %s\n", why.c_str());
    SDL_Quit();
    return 1;
  }
  app::ParseCommandLine(args);
  app::Init();

  if (!mainwindow::Open()) {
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
