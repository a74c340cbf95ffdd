/*
 * Paints a full-window page of controls, icons and drawings at the places fixed in the header. It
 * runs inside an ImGui frame and is called again for each one. What a click or typing changes is
 * kept in statics here, so it carries over to the next frame.
 */
#include "tests/gui/scripted/gallery.h"

#include <imgui_internal.h>

#include "gui/icons.h"
#include "gui/widgets.h"

namespace gallery {
namespace {

// An entry's index sets its place on the page. With fewer entries than kIcons the rest would be
// null, and the drawing loop would call them.
constexpr ui::IconFn kIconTable[kIcons] = {
    ui::IconFolder, ui::IconExtract, ui::IconDocument, ui::IconCompress, ui::IconCancel,
    ui::IconTest,   ui::IconInfo,    ui::IconLock,     ui::IconRepair,   ui::IconConvert,
    ui::IconExternal, ui::IconGlobe, ui::IconGear};

bool g_on[4] = {true, false, true, false};
int g_radio = 0;
char g_fields[2][64] = {"idle", "edit"};

}  // namespace

void Draw() {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  // Begin reads the padding, so it can be popped right after without touching later windows.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("##gallery", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
  ImGui::PopStyleVar();
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(0, 0), display, ui::kBgBottom);

  // ImGui tells controls apart by ID, so each needs its own; the row index is the enabled flag, 0
  // being the disabled row.
  const char* ids[2][3] = {{"##b0", "##b1", "##b2"}, {"##d0", "##d1", "##d2"}};
  for (int enabled = 0; enabled < 2; ++enabled) {
    for (int kind = 0; kind < 3; ++kind) {
      ui::Button(ids[enabled][kind], "Go", ButtonPos(kind, enabled == 1), kButtonSize,
                 static_cast<ui::ButtonKind>(kind), nullptr, enabled == 1);
    }
  }
  const char* switches[4] = {"##s0", "##s1", "##s2", "##s3"};
  for (int i = 0; i < 4; ++i) ui::Switch(switches[i], "S", SwitchPos(i), &g_on[i], i < 2);
  ui::Radio("##r0", "R", RadioPos(0), 0, &g_radio);
  ui::Radio("##r1", "R", RadioPos(1), 1, &g_radio);
  ui::Field("##f0", g_fields[0], 64, FieldPos(0), kFieldWidth, "", nullptr, nullptr, false, false,
            nullptr, true);
  ui::Field("##f1", g_fields[1], 64, FieldPos(1), kFieldWidth, "", nullptr, nullptr, false, false,
            nullptr, true);
  const float fractions[3] = {0.0f, 0.5f, 1.0f};
  for (int i = 0; i < 3; ++i) {
    ui::ProgressBar(list, BarPos(i), BarPos(i) + kBarSize, fractions[i], ui::kGreen);
  }

  // Icon 7 starts the second row, at (40.5, 390.5).
  for (int i = 0; i < kIcons; ++i) kIconTable[i](list, IconCentre(i), kIconSize, kIconColour);
  ui::Gear(list, kGearCentre, kGearRadius, kIconColour, 1.4f);
  ui::Snowflake(list, kSnowflakeCentre, kSnowflakeRadius, kIconColour, 2.2f);
  ui::ArchiveHero(list, kArchiveCentre, kArchiveScale);
  // The list paints in call order, so the card must come before the folder or it would cover it.
  ui::Card(list, kCardMin, kCardMax, 14, 0.0f);
  ui::FolderHero(list, kFolderCentre, kFolderScale);
  ImGui::End();
}

}  // namespace gallery
