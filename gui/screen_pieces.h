// The recurring elements of the screens and the task window: the field
// caption, the path row, the tier choice, the form header, the row with the
// progress ring, bar and action button, the log panel, and the two dialog
// forwarders. Immediate-mode functions called every frame on the UI thread;
// they keep nothing between frames but what they read from and write to the
// job controller `g_app` and the log panel's copy of the log. Positions are
// pixels from the calling screen's origin (the client area's top-left).
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>
#include <vector>

#include "gui/job_controller.h"
#include "gui/platform.h"
#include "gui/widgets.h"

// The colour of a job done with notices, beside ui::kGreen for done and
// ui::kRed for failed.
inline constexpr ImU32 kNoticeColour = IM_COL32(240, 170, 50, 255);

// The glow of a chosen box: six rings in the accent colour from 6 pixels
// out to 1, each rounded `rounding` + its distance, fading outwards.
void AccentGlow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float strength);

// A field caption at (24, y − 2).
void Label(ImVec2 origin, float y, const char* text);

// A path field over `buffer` (2048 bytes) and a Browse button, both
// disabled while a job runs. True on the frame Browse is clicked.
// `edited_out` receives the field's changed result, `active_out` whether it
// is being edited; either may be null.
bool PathRow(ImVec2 origin, float width, float y, const char* id, char* buffer, const char* hint,
             ui::IconFn icon, bool* edited_out, bool* active_out, bool read_only);

// The four tier radios at the absolute position (x, y), one every
// `spacing` pixels, bound to `*value` (4 or more is first made 3).
void TierRadios(const char* id, float x, float y, float spacing, int* value);

// The header card with its icon tile, title, subtitle and the Home button,
// which (when no job runs) wipes the password buffers and goes home at
// 900×520. `height` is not used.
void DrawFormHeader(ImVec2 origin, float width, float height, const char* title,
                    const char* subtitle, bool compress_icon);

// What the action row shows for the job controller's state: the ring in
// green for a job done, in kNoticeColour for one done with notices, in red
// for one that failed. A running compression shows what it has written so
// far; the compressed size once it is known.
struct ActionLook {
  float fraction = 0;     // of the ring and the bar, 0..1
  ImU32 col = 0;          // of the ring's arc and the bar
  std::string text;       // beside the ring: "42%", "Cancelled", "Error"
  std::string size_text;  // above the bar; empty when none
};
ActionLook ActionRowLook(const KavApp& job);

// The percent beside a progress ring: `fraction` (0..1) rounded, but at
// most "99%" until the job has `ended`: its count may reach the total while
// it still writes or checks, and a fraction just under 1 rounds up.
std::string PercentText(float fraction, bool ended);

// The progress ring: its track, and the arc of `fraction` (0..1) from the
// top, clockwise.
void ProgressRing(ImDrawList* list, ImVec2 centre, float fraction, ImU32 col);
// The bottom row: progress ring, its text, the bar with the sizes, and the
// action button (Cancel while a job runs) with an optional second button
// (`second_clicked` must then point to a bool). True on the frame the action
// button is clicked while no job runs.
bool DrawActionRow(ImVec2 origin, float width, float height, const char* label, ui::IconFn icon,
                   bool enabled, const char* second_label, ui::IconFn second_icon,
                   bool* second_clicked, bool second_primary);

// How the log panel draws one line: a line longer than 11 bytes that begins
// with "[" shows its first 10 bytes as a time stamp and its body from byte
// 11 on; others are all body. A verdict's line has its verdict's colour;
// any other body is red for errors, amber for notices, green for a
// finished job, else light blue.
struct LogLineLook {
  std::size_t stamp = 0;  // bytes of the stamp; 0 without one
  std::size_t body = 0;   // where the body begins
  ImU32 col = 0;          // the body's colour
};
LogLineLook LogLook(const std::string& line, Tone tone = Tone::kWords);

// The log panel from `top`, `height` high. It keeps its own copy of the
// job controller's lines, taking only new ones under the log's lock, and
// draws only the lines in view, so a very long log costs the frame and the
// job thread nothing. Long lines wrap at the panel's width: none is cut at
// its edge.
void DrawLog(ImVec2 origin, float width, float top, float height);

// The file dialogs; `on_pick` runs only when a path was chosen. Where the
// system can show none, they log so (LogNoDialog) and return false.
bool BrowseFolder(const char* title, const plat::PathCallback& on_pick);
bool BrowseOpenFile(const plat::PathCallback& on_pick, const std::vector<plat::Filter>& filters);
bool BrowseSave(const std::vector<plat::Filter>& filters, const char* extension, const plat::PathCallback& on_pick);
// Logs that no file dialog can be shown and that the path is typed instead.
void LogNoDialog();
