// The application layer: between the window and frame loop and the
// screens. It decides from the command line between the compact task
// window and the full window and what opens first, answers the window's
// questions (title, sizes, caption area, dropped files), sets the style,
// draws every frame (background, title bar, the current screen), switches
// screens and stops the running job at exit. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gui/command_line.h"
#include "gui/platform.h"

// The tiers a new archive can have (it starts at index 1) and the recovery
// record's sizes in percent.
inline constexpr const char* kTierNames[] = {"Fast", "Balanced", "Max", "Supermax"};
inline constexpr int kRecoveryPercents[] = {0, 3, 5, 10};

// The type lists of the file dialogs: picking an archive to open, a file to
// compress, and the archive to write.
extern const std::vector<plat::Filter> kArchiveFilter;
extern const std::vector<plat::Filter> kAnyFileFilter;
extern const std::vector<plat::Filter> kSaveFilter;

namespace app {

bool IsTask();
bool Busy();             // a job runs
// Counts the changes of what the screens show besides input and a job's
// progress: the job controller's (KavApp::changes) and each step of a task
// (its state or its archive, moved on by a frame itself). The frame loop
// draws a frame whenever the count moved on.
std::uint64_t Changes();
std::string WindowTitle();
void StartSize(int* w, int* h);  // 900×520; 620×490 in task mode
void MinSize(int* w, int* h);    // 640×480; 620×490 in task mode
bool Resizable();                // false in task mode
float TitleHeight();             // height of the drawn title bar: 64; 52 in task mode
float CaptionRight();            // x where the title-bar buttons begin
void ApplyStyle();
// A screen asks the window for a new size; handed out once.
void WantSize(int w, int h);
// True at most once per request, with the requested size.
bool TakeWantedSize(int* w, int* h);
// One dropped path and the drop point's x; routed by the next frame.
void Drop(const std::string& path, float x);
// Start-up before the window exists: the process keeps to its fastest cores.
void Init();
// Opens what the command line named, outside task mode.
void OpenCommandLine(const std::vector<std::string>& args);
// Draws and handles one frame, between the library's NewFrame and Render.
void Frame();
// Asks the job and the preview to stop and waits up to 3 s. False when one
// still runs (the job's temporary paths are then removed and the caller
// ends the process); true when both threads were joined.
bool Shutdown();

}  // namespace app

// The full window's screens: 0 home, 1 compress, 2 decompress.
extern int g_screen;
// Set by the title bar's help button for the About window.
extern bool g_show_about;
// The compress screen's inputs as the command line or a drop set them.
extern char g_comp_in[2048];
extern char g_comp_out[2048];
extern std::vector<std::string> g_comp_items;
// The decompress screen's archive, destination and password.
extern char g_dec_in[2048];
extern char g_dec_out[2048];
extern char g_dec_pw[256];

// Path fields hold at most 2047 bytes. A longer path is never cut into
// another path: FitsPathField says so in a message box and is false.
bool FitsPathField(const std::string& path);
void CopyPath(char (&buffer)[2048], const std::string& path);

// Switch to the compress screen for `path` (empty: no input yet), or to
// the decompress screen for the archive `path`; both do nothing while a
// job runs.
void GoCompress(const std::string& path);
void GoDecompress(const std::string& path);
