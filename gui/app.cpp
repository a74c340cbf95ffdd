/*
 * Builds each frame of the window and holds the state the screens share: the current screen, the
 * path fields and the pending drop and size requests. Frame first routes a pending drop, then
 * draws the background and either the task screen or the title bar, the current screen and the
 * About window. Requests between the window code and the screens are stored in globals and
 * consumed once, by RouteDrop and TakeWantedSize. GoCompress resets the compress screen before
 * showing it, and OpenCommandLine fills in several items only after that reset. Shutdown signals
 * both worker threads, then waits for them under a single deadline.
 */
#include "gui/app.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/common/cores.h"
#include "core/files/fsutil.h"
#include "core/files/settings.h"
#include "gui/about_window.h"
#include "gui/compress_screen.h"
#include "gui/decompress_screen.h"
#include "gui/home_screen.h"
#include "gui/icons.h"
#include "gui/imgui_shims.h"
#include "gui/job_controller.h"
#include "gui/paths.h"
#include "gui/platform.h"
#include "gui/task.h"
#include "gui/task_window.h"
#include "gui/widgets.h"

const std::vector<plat::Filter> kArchiveFilter = {
    {"All Supported Types",
     "*.kav;*.mkav;*.zip;*.jar;*.nupkg;*.7z;*.rar;*.tar;*.tgz;*.tbz2;*.txz;*.tzst;*.gz;*.bz2;*.xz;"
     "*.lzma;*.zst;*.Z;*.cab;*.iso"},
    {"Marvane KAV Archives", "*.kav;*.mkav"},
    {"All Files", "*.*"}};
const std::vector<plat::Filter> kAnyFileFilter = {{"All Files", "*.*"},
                                                  {"Marvane KAV Archives", "*.kav;*.mkav"}};
const std::vector<plat::Filter> kSaveFilter = {{"Marvane KAV Archives", "*.kav"}, {"All Files", "*.*"}};

int g_screen = 0;
bool g_show_about = false;
// The four path buffers must keep the same size: FitsPathField measures against g_comp_in alone,
// and CopyPath accepts no array but a char[2048].
char g_comp_in[2048] = "";
char g_comp_out[2048] = "";
std::vector<std::string> g_comp_items;
char g_dec_in[2048] = "";
char g_dec_out[2048] = "";
char g_dec_pw[256] = "";

namespace {

// A width of 0 means that no size is asked for.
int g_wantW = 0;
int g_wantH = 0;
// Written by each frame, for the title bar or the task window; 0 until the first one is drawn.
float g_captionRight = 0;
bool g_drop_pending = false;
std::string g_drop_path;
int g_drop_x = 0;

constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr auto kShutdownPoll = std::chrono::milliseconds(10);

// A dropped path goes where the screen under it takes it; a folder is never
// opened as an archive. While a job runs drops are dropped.
void RouteDrop(float width) {
  if (!g_drop_pending) return;
  // Cleared before the busy test, so a drop made during a job is discarded rather than acted on
  // when the job ends.
  g_drop_pending = false;
  if (app::Busy()) return;
  const bool folder = plat::IsFolder(g_drop_path);
  // On the home screen the half under the drop decides. At a width of 900, x = 449 goes to
  // compress and x = 450 to decompress; a folder dropped on the right half is ignored.
  const bool left = 0.5f * width > float(g_drop_x);
  if (g_screen == 1 || (g_screen == 0 && left)) {
    GoCompress(g_drop_path);
  } else if ((g_screen == 2 || g_screen == 0) && !folder) {
    GoDecompress(g_drop_path);
  }
}

// The window's background: a vertical gradient, three soft glows, a fixed
// pattern of faint bubbles (the generator restarts every frame, so nothing
// moves) and a shade along the top and bottom edges.
void DrawBackground(ImDrawList* list, float w, float h) {
  list->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(w, h), ui::kBgTop, ui::kBgTop, ui::kBgBottom,
                                ui::kBgBottom);
  struct Glow {
    ImVec2 centre;
    float radius;
    ImU32 col;
  };
  const Glow glows[] = {{{0.10f * w, 0.02f * h}, 0.45f * w, IM_COL32(30, 110, 210, 2)},
                        {{0.98f * w, 0.98f * h}, 0.40f * w, IM_COL32(24, 90, 190, 2)},
                        {{0.72f * w, 0.18f * h}, 0.22f * w, IM_COL32(70, 180, 255, 1)}};
  for (const Glow& glow : glows) {
    // Each glow is 24 nested discs, from the full radius down to 8% of it. Every disc is almost
    // transparent, but they overlap more towards the centre, which gives the soft falloff.
    for (int i = 0; i < 24; ++i) {
      list->AddCircleFilled(glow.centre, glow.radius * (1 - 0.92f * float(i) / 23), glow.col, 40);
    }
  }
  std::uint32_t x = 12345;
  const auto next = [&x] {
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The top 24 bits divided
    // by 2^24 give a value from 0 to just below 1, and a float holds each of them exactly.
    x = x * 1664525u + 1013904223u;
    return float(x >> 8) / 16777216.0f;
  };
  for (int bubble = 0; bubble < 46; ++bubble) {
    // Separate declarators are evaluated from left to right. Calls placed in one argument list
    // would have no fixed order, and the pattern could differ between builds.
    const float u1 = next(), u2 = next(), u3 = next(), u4 = next();
    const ImVec2 centre(u1 * w, u2 * h);
    const float radius = 14 + 52 * u3;
    // Between 2 and 7: u4 = 0 gives 2.5, cut to 2, and u4 near 1 gives just under 7.5, cut to 7.
    const int alpha = static_cast<int>((u4 + 0.5f) * 5);
    list->AddCircleFilled(centre, radius, IM_COL32(60, 150, 240, alpha), 32);
    list->AddCircle(centre, radius, IM_COL32(120, 200, 255, alpha), 32, 1.5f);
  }
  // Both ends have the same RGB, so only the opacity fades. The corner colours below go clockwise
  // from the top left.
  const ImU32 shade = IM_COL32(0, 4, 14, 70), clear = IM_COL32(0, 4, 14, 0);
  list->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(w, 0.18f * h), shade, shade, clear, clear);
  list->AddRectFilledMultiColor(ImVec2(0, h - 0.18f * h), ImVec2(w, h), clear, clear, shade, shade);
}

// The full window's title bar: the emblem, the name, the tag line and the
// help, minimise, maximise and close buttons.
void DrawTitleBar(ImDrawList* list, float w) {
  const ImVec2 emblem(44, 34);
  for (int i = 0; i < 10; ++i) {
    list->AddCircleFilled(emblem, 30 - 2.5f * float(i), IM_COL32(92, 219, 246, 7), 32);
  }
  // A wide faint stroke under a thin bright one makes the emblem glow.
  ui::Snowflake(list, emblem, 17, ui::WithAlpha(ui::kCyan, 0.32f), 5);
  ui::Snowflake(list, emblem, 17, ui::kCyan, 2.2f);
  ui::DrawText(list, ui::g_bold, 28, ImVec2(76, 12), ui::kText, "Marvane");
  const float kav = 76 + ui::MeasureText(ui::g_bold, 28, "Marvane ").x;
  ui::DrawText(list, ui::g_bold, 28, ImVec2(kav, 12), ui::kCyan, "KAV");
  ui::DrawText(list, ui::g_regular, 17, ImVec2(76, 42), ui::kCyan, "BWT + context mixing");
  if (ui::TitleButton("##close", ImVec2(w - 48, 14), 34, 2, false)) plat::Close();
  if (ui::TitleButton("##max", ImVec2(w - 84, 14), 34, 1, plat::IsMaximized())) plat::ToggleMaximize();
  if (ui::TitleButton("##min", ImVec2(w - 120, 14), 34, 0, false)) plat::Minimize();
  // DrawAbout comes later in the same Frame call and consumes the flag there.
  if (ui::TitleButton("##help", ImVec2(w - 162, 14), 34, 3, false)) g_show_about = true;
  // Ends 4 left of the help button; a button added to its left has to move this too.
  g_captionRight = w - 166;
}

// A double outline around a window that is not maximised.
void DrawOutline(float w, float h) {
  // The foreground list is drawn over every window, so an open modal and its dimming don't cover
  // the outline.
  ImDrawList* list = ImGui::GetForegroundDrawList();
  const float round = plat::kRoundCorners ? 1.0f : 0.0f;
  list->AddRect(ImVec2(1, 1), ImVec2(w - 1, h - 1), IM_COL32(86, 196, 242, 255), 7 * round, 0, 1.0f);
  list->AddRect(ImVec2(2, 2), ImVec2(w - 2, h - 2), IM_COL32(40, 128, 186, 255), 6 * round, 0, 1.0f);
}

}  // namespace

namespace app {

bool IsTask() { return g_task.active; }

bool Busy() { return g_app.busy; }

// Compares the task with what the previous call saw, so a step is counted when it is noticed:
// state and archive changing together count once. The sum moves on when either part does, and the
// starting state of -1 lets the first call count a step too.
std::uint64_t Changes() {
  static std::uint64_t steps = 0;
  static int state = -1;
  static mkav::u64 index = 0;
  if (g_task.state != state || g_task.index != index) {
    ++steps;
    state = g_task.state;
    index = g_task.index;
  }
  return g_app.changes + steps;
}

std::string WindowTitle() {
  return IsTask() ? std::string("Marvane KAV - ") + TaskTitle(g_task.kind) : "Marvane KAV";
}

void StartSize(int* w, int* h) {
  *w = IsTask() ? 620 : 900;
  *h = IsTask() ? 490 : 520;
}

void MinSize(int* w, int* h) {
  *w = IsTask() ? 620 : 640;
  *h = IsTask() ? 490 : 480;
}

bool Resizable() { return !IsTask(); }

float TitleHeight() { return IsTask() ? 52 : 64; }

float CaptionRight() { return g_captionRight; }

void ApplyStyle() {
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 8;
  style.PopupRounding = 6;
  style.FrameRounding = 4;
  style.ScrollbarSize = 9;
  style.ScrollbarRounding = 4;
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = ImVec4(0.91f, 0.95f, 1.00f, 1.00f);
  c[ImGuiCol_TextDisabled] = ImVec4(0.55f, 0.69f, 0.84f, 1.00f);
  c[ImGuiCol_PopupBg] = ImVec4(0.04f, 0.12f, 0.24f, 0.98f);
  c[ImGuiCol_Border] = ImVec4(0.20f, 0.55f, 0.90f, 0.60f);
  c[ImGuiCol_FrameBg] = ImVec4(0.03f, 0.10f, 0.20f, 1.00f);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = ImVec4(0.20f, 0.45f, 0.75f, 0.70f);
  c[ImGuiCol_ScrollbarGrabHovered] = ImVec4(0.28f, 0.58f, 0.90f, 0.90f);
  c[ImGuiCol_ScrollbarGrabActive] = ImVec4(0.36f, 0.70f, 1.00f, 1.00f);
  c[ImGuiCol_Button] = ImVec4(0.10f, 0.40f, 0.75f, 1.00f);
  c[ImGuiCol_ButtonHovered] = ImVec4(0.16f, 0.52f, 0.90f, 1.00f);
  c[ImGuiCol_ButtonActive] = ImVec4(0.08f, 0.30f, 0.58f, 1.00f);
  c[ImGuiCol_TextSelectedBg] = ImVec4(0.20f, 0.55f, 0.95f, 0.45f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0.00f, 0.02f, 0.06f, 0.55f);
  // Read once here, so task mode has to be settled before the style is applied.
  if (IsTask()) c[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
}

void WantSize(int w, int h) {
  g_wantW = w;
  g_wantH = h;
}

// Writes both outputs even when it returns false; they are then 0 and must not be used as a size.
// Of several requests made before a call, the last one wins.
bool TakeWantedSize(int* w, int* h) {
  *w = g_wantW;
  *h = g_wantH;
  g_wantW = 0;
  g_wantH = 0;
  return *w > 0;
}

// Only stores the drop, so that the screen changes at the start of a frame and not in the middle
// of one. A second drop before that frame replaces the first.
void Drop(const std::string& path, float x) {
  g_drop_path = path;
  g_drop_pending = true;
  g_drop_x = static_cast<int>(x);
}

void Init() { mkav::PreferFastCores(true); }

void OpenCommandLine(const std::vector<std::string>& args) {
  if (IsTask()) {
    TaskSetup();
    return;
  }
  const Opening opening = RouteCommandLine(args);
  switch (opening.kind) {
    case Opening::kCompress:
      GoCompress(opening.path);
      break;
    case Opening::kCompressItems: {
      const std::string output = mkav::DefaultArchivePath(opening.items);
      // Checked before anything changes, so a path that is too long leaves the current screen as
      // it was. The tests stop at the first failure, so one message appears, not one per item.
      if (!std::all_of(opening.items.begin(), opening.items.end(), FitsPathField) ||
          !FitsPathField(opening.summary) || !FitsPathField(output)) {
        break;
      }
      // Resets the screen and empties g_comp_items, so the items and both fields have to be filled
      // in after it. The input field then shows the summary, while the paths themselves are in
      // g_comp_items.
      GoCompress(std::string());
      g_comp_items = opening.items;
      CopyPath(g_comp_in, opening.summary);
      CopyPath(g_comp_out, output);
      break;
    }
    case Opening::kDecompress:
      GoDecompress(opening.path);
      break;
    case Opening::kHome:
      break;
  }
}

void Frame() {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Before any drawing, so the screen a drop leads to is the one this frame shows.
  RouteDrop(display.x);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Only the root window is meant to go without padding and border; its contents and popups get
  // the normal style back.
  ImGui::PopStyleVar(2);
  ImDrawList* list = ImGui::GetWindowDrawList();
  DrawBackground(list, display.x, display.y);
  if (!IsTask()) {
    DrawTitleBar(list, display.x);
    // Separate tests, not a chain: a screen that raises g_screen while it is drawn is followed by
    // the new screen in the same frame.
    if (g_screen == 0) DrawHome(ImVec2(0, 0), display.x, display.y);
    if (g_screen == 1) DrawCompress(ImVec2(0, 0), display.x, display.y);
    if (g_screen == 2) DrawDecompress(ImVec2(0, 0), display.x, display.y);
    DrawAbout();
  } else {
    DrawTask(ImVec2(0, 0), display.x, display.y);
    g_captionRight = display.x - 78;
  }
  if (!plat::IsMaximized()) DrawOutline(display.x, display.y);
  ImGui::End();
}

bool Shutdown() {
  // Both are told to stop before the wait begins, so they wind down together within the one grace
  // period.
  g_app.cancel.exchange(true);
  g_app.preview_stop.exchange(true);
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  // The steady clock keeps the limit at three seconds even if the system time is changed
  // meanwhile.
  while ((g_app.busy || g_app.loading) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kShutdownPoll);
  }
  if (g_app.busy || g_app.loading) {
    // The threads are left unjoined on this path. Destroying a std::thread that is still joinable
    // terminates the program, so the caller has to end the process without normal clean-up.
    g_app.remove_partial();
    return false;
  }
  // The flags have dropped, so a join waits only for the thread's last steps; joinable is false
  // when no thread was started.
  if (g_app.job_thread.joinable()) g_app.job_thread.join();
  if (g_app.preview_thread.joinable()) g_app.preview_thread.join();
  return true;
}

}  // namespace app

bool FitsPathField(const std::string& path) {
  // Strictly less, which leaves a byte for the terminator: 2047 bytes fit, 2048 don't.
  if (path.size() < sizeof g_comp_in) return true;
  plat::ShowMessage("The path is too long (at most 2047 bytes): " + path.substr(0, 200) + "...", true);
  return false;
}

// Cuts a longer text to 2047 bytes without a word, so callers ask FitsPathField first. The buffer
// always ends up terminated.
void CopyPath(char (&buffer)[2048], const std::string& path) {
  const std::size_t n = std::min(path.size(), sizeof buffer - 1);
  std::memcpy(buffer, path.data(), n);
  buffer[n] = '\0';
}

void GoCompress(const std::string& path) {
  if (app::Busy()) return;
  const std::string output = mkav::DefaultArchivePath(path);
  // Both paths are tested before the first change, so a refusal leaves the screen, its fields and
  // the log untouched.
  if (!FitsPathField(path) || !FitsPathField(output)) return;
  // Items left from an earlier opening would otherwise remain beside the new path.
  g_comp_items.clear();
  CopyPath(g_comp_in, path);
  CopyPath(g_comp_out, output);
  g_encrypt = false;
  g_tier = 1;
  TakeRecoveryDefault();
  // Passwords typed for an earlier task are wiped on the way in, the decompress screen's included.
  plat::SecureZero(g_pw, sizeof g_pw);
  plat::SecureZero(g_pw_again, sizeof g_pw_again);
  plat::SecureZero(g_dec_pw, sizeof g_dec_pw);
  g_app.reset_result();
  g_app.clear_log();
  g_app.log(std::string("Marvane KAV ") + app::Version() + " ready.");
  g_app.log("Ready for compression task.");
  // Has to follow clear_log, which would otherwise remove the warning.
  if (const std::string problem = mkav::SettingsProblem(); !problem.empty()) g_app.log("Warning: " + problem);
  g_screen = 1;
  // Only a request, handed out by TakeWantedSize; open options need 166 more in height.
  app::WantSize(860, g_options_open ? 956 : 790);
}
