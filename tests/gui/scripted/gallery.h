// The widget gallery of the scripted program: every kind of control in its
// states, the progress bar at three fractions, every icon and drawing, at
// fixed places the screenshot probes know. Drawn in place of the
// application's frame.
#pragma once

#include <imgui.h>

namespace gallery {

// Buttons: kinds 0, 1, 2 left to right, enabled in the first row and
// disabled in the second.
inline const ImVec2 kButtonSize(140, 40);
inline ImVec2 ButtonPos(int kind, bool enabled) {
  return ImVec2(20 + 160 * float(kind), enabled ? 20.0f : 80.0f);
}

// Switches: on/enabled, off/enabled, on/disabled, off/disabled.
inline ImVec2 SwitchPos(int i) { return ImVec2(20 + 160 * float(i), 140); }
// Radio buttons: chosen, not chosen.
inline ImVec2 RadioPos(int i) { return ImVec2(20 + 160 * float(i), 180); }
// Fields: the first idle, the second clicked into by the scripts.
inline constexpr float kFieldWidth = 260;
inline ImVec2 FieldPos(int i) { return ImVec2(20 + 300 * float(i), 220); }
// Progress bars at 0, 0.5 and 1.
inline const ImVec2 kBarSize(150, 14);
inline ImVec2 BarPos(int i) { return ImVec2(20 + 170 * float(i), 274); }

// Icons in the order of their table, seven a row, at size 40 in kIconColour.
inline constexpr int kIcons = 13;
inline constexpr float kIconSize = 40;
inline constexpr ImU32 kIconColour = IM_COL32(255, 200, 0, 255);
inline ImVec2 IconCentre(int i) { return ImVec2(40.5f + 50 * float(i % 7), 330.5f + 60 * float(i / 7)); }

inline const ImVec2 kGearCentre(400.5f, 330.5f);
inline constexpr float kGearRadius = 20;
inline const ImVec2 kSnowflakeCentre(400.5f, 400.5f);
inline constexpr float kSnowflakeRadius = 20;
inline const ImVec2 kArchiveCentre(480, 420);
inline constexpr float kArchiveScale = 110;
// The folder sits on a card, so that what lies around it is the card.
inline const ImVec2 kCardMin(560, 270), kCardMax(890, 505);
inline const ImVec2 kFolderCentre(730, 400);
inline constexpr float kFolderScale = 170;

void Draw();

}  // namespace gallery
