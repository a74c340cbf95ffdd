/*
 * Draws two equal cards and turns a click on either into a file dialog or the screen behind it.
 * DrawHome works out the shared size, calls DrawCard for each side and then PickPopup. DrawCard
 * paints a card from one absolute corner and watches its drop zone and Browse button: the right
 * card asks for its dialog at once, while the left one only marks the popup open, for PickPopup to
 * show later in the same frame. Each dialog call carries the function to go on with, and a false
 * result leads to TypeInstead.
 */
#include "gui/home_screen.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/app.h"
#include "gui/icons.h"
#include "gui/imgui_shims.h"
#include "gui/screen_pieces.h"
#include "gui/widgets.h"

namespace {

// DrawHome's literals repeat these two values: 98 is 76 + 22 and 66 is three margins, so a change
// here must be carried over there.
constexpr float kCardTop = 76;
constexpr float kMargin = 22;
// OpenPopup in DrawCard and BeginPopup in PickPopup must use this name in the same window and at
// the same ID stack level, or the popup does not show.
constexpr const char* kPickId = "##pick";
constexpr float kPi = 3.14159265358979f;

// The drop zone's dashed edge: dashes of 4 pixels every 7 along each side,
// 8 pixels clear of the corners, which are quarter arcs of radius 8.
void DashedEdge(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 col) {
  const float r = 8;
  for (float x = min.x + r; x < max.x - r; x += 7) {
    // The last dash is cut where the corner begins: a side of 102 leaves 86 between the corners,
    // the last dash starts at 84 and ends at 86, not 88.
    const float end = std::min(x + 4, max.x - r);
    list->AddLine(ImVec2(x, min.y), ImVec2(end, min.y), col, 1);
    list->AddLine(ImVec2(x, max.y), ImVec2(end, max.y), col, 1);
  }
  for (float y = min.y + r; y < max.y - r; y += 7) {
    const float end = std::min(y + 4, max.y - r);
    list->AddLine(ImVec2(min.x, y), ImVec2(min.x, end), col, 1);
    list->AddLine(ImVec2(max.x, y), ImVec2(max.x, end), col, 1);
  }
  const struct {
    ImVec2 centre;
    float from;
  } corners[] = {{ImVec2(min.x + r, min.y + r), kPi},
                 {ImVec2(max.x - r, min.y + r), 1.5f * kPi},
                 {ImVec2(max.x - r, max.y - r), 0},
                 {ImVec2(min.x + r, max.y - r), 0.5f * kPi}};
  // Screen y grows downward, so pi to 1.5 pi is the top-left quarter. PathStroke empties the path,
  // which keeps the four arcs from being joined to each other.
  for (const auto& corner : corners) {
    list->PathArcTo(corner.centre, r, corner.from, corner.from + 0.5f * kPi);
    list->PathStroke(col, 0, 1);
  }
}

// A cloud outline with an arrow pointing up out of it, around (zx, gy).
void UploadGlyph(ImDrawList* list, float zx, float gy) {
  const ImU32 col = ui::kCyan;
  const float t = 1.6f;
  // The three arcs form one path, and their angles are chosen so that each starts where the one
  // before ends. The first begins and the last finishes at gy + 10.64 (2.28 + 8.36 and 1.52 +
  // 9.12), so closing the path draws the flat base.
  list->PathArcTo(ImVec2(zx - 11.4f, gy + 2.28f), 8.36f, 0.5f * kPi, 4.5711f);
  list->PathArcTo(ImVec2(zx, gy - 3.04f), 12.92f, 3.3725f, 5.9225f);
  list->PathArcTo(ImVec2(zx + 12.16f, gy + 1.52f), 9.12f, 4.7046f, 7.8540f);
  list->PathStroke(col, ImDrawFlags_Closed, t);
  list->AddLine(ImVec2(zx, gy - 3.8f), ImVec2(zx, gy + 9.88f), col, t);
  list->AddLine(ImVec2(zx - 4.18f, gy), ImVec2(zx, gy - 4.56f), col, t);
  list->AddLine(ImVec2(zx + 4.18f, gy), ImVec2(zx, gy - 4.56f), col, t);
}

// Where no file dialog can be shown, the screen with the path field
// opens empty and its log says why.
void TypeInstead(void (*go)(const std::string&)) {
  go(std::string());
  LogNoDialog();
}

void PickPopup() {
  // BeginPopup uses the padding, background and border as it sets up the window, so they are
  // pushed before it. The pops stand outside the `if` because the pushes happen even while the
  // popup is closed.
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(0.04f, 0.13f, 0.26f, 0.98f));
  ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0.20f, 0.55f, 0.90f, 0.80f));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImVec4(0.12f, 0.40f, 0.72f, 0.90f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
  if (ImGui::BeginPopup(kPickId)) {
    if (ImGui::Selectable("  Choose a file...", false, 0, ImVec2(160, 26))) {
      ImGui::CloseCurrentPopup();
      if (!BrowseOpenFile(GoCompress, kAnyFileFilter)) TypeInstead(GoCompress);
    }
    if (ImGui::Selectable("  Choose a folder...", false, 0, ImVec2(160, 26))) {
      ImGui::CloseCurrentPopup();
      if (!BrowseFolder("Select folder to compress", GoCompress)) TypeInstead(GoCompress);
    }
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(3);
}

}  // namespace

void DrawCard(ImVec2 origin, float x, float width, float height, bool compress) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 p0 = origin + ImVec2(x, kCardTop), p1 = p0 + ImVec2(width, height);
  const float cx = p0.x + width / 2;
  const bool hovered = ImGui::IsMouseHoveringRect(p0, p1, true);
  ui::Card(list, p0, p1, 10, hovered ? 1.0f : compress ? 0.55f : 0.25f);
  if (compress) {
    ui::ArchiveHero(list, ImVec2(cx, p0.y + 74), 84);
  } else {
    ui::FolderHero(list, ImVec2(cx, p0.y + 81), 78);
  }
  ui::TextCentered(list, ui::g_bold, 26, ImVec2(cx, p0.y + 150), ui::kText,
                   compress ? "COMPRESS" : "DECOMPRESS (THAW)");
  ui::TextCentered(list, ui::g_regular, 19, ImVec2(cx, p0.y + 176), ui::kCyan,
                   compress ? "Create new archive" : "Extract files from archive");
  ui::TextCentered(list, ui::g_regular, 14, ImVec2(cx, p0.y + 198), ui::WithAlpha(ui::kCyan, 0.75f),
                   compress ? "(.kav)" : "(.kav, .zip, .7z, .tar.gz and more)");

  // The zone takes what the 224 pixels above it and the 22 below leave of the card: a `height` of
  // 600 in DrawHome gives a card of 502 and a zone of 256. InvisibleButton does not accept a size
  // of zero.
  const ImVec2 z0(p0.x + 26, p0.y + 224), z1(p1.x - 26, p1.y - 22);
  ImGui::SetCursorScreenPos(z0);
  const bool zone_clicked = ImGui::InvisibleButton(compress ? "##zone_c" : "##zone_d", z1 - z0);
  // The Browse button inside the zone takes the mouse when it is over it;
  // the zone still looks hovered then.
  ImGui::SetItemAllowOverlap();
  // IsWindowHovered is false with the mouse over the popup, so the zone behind it neither lights
  // up nor asks for the hand cursor.
  const bool zone_hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(z0, z1, true);
  const int alpha = zone_hovered ? 150 : 100;
  ui::RoundGradient(list, z0, z1, 8, IM_COL32(6, 22, 46, alpha), IM_COL32(10, 34, 66, 255));
  DashedEdge(list, z0, z1, ui::WithAlpha(ui::kAccent, zone_hovered ? 0.9f : 0.6f));
  const float zx = (z0.x + z1.x) / 2;
  UploadGlyph(list, zx, z0.y + 30);
  ui::TextCentered(list, ui::g_regular, 18, ImVec2(zx, z0.y + 68), ui::kCyan,
                   compress ? "Drag & drop files or folders" : "Drag & drop an archive file");
  ui::TextCentered(list, ui::g_regular, 14, ImVec2(zx, z0.y + 92), ui::WithAlpha(ui::kCyan, 0.75f),
                   "\xE2\x80\x94  or  \xE2\x80\x94");
  if (zone_hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  const bool browse = ui::Button(compress ? "##browse_c" : "##browse_d", "Browse...", ImVec2(zx - 75, z0.y + 108),
                                 ImVec2(150, 34), ui::ButtonKind::Secondary, ui::IconFolder, true);
  if (!zone_clicked && !browse) return;
  if (compress) {
    ImGui::OpenPopup(kPickId);
    // The position goes to the next window begun, so none may begin between here and BeginPopup in
    // PickPopup. It is 4 pixels below the Browse button, which ends at z0.y + 142.
    ImGui::SetNextWindowPos(ImVec2(zx - 80, z0.y + 146));
  } else if (!BrowseOpenFile(GoDecompress, kArchiveFilter)) {
    TypeInstead(GoDecompress);
  }
}

void DrawHome(ImVec2 origin, float width, float height) {
  // A width of 900 gives cards of 417 at x = 22 and x = 461, the second ending 22 before the right
  // edge. The floor keeps whole pixels; at 901 the spare pixel widens the right margin.
  const float card_w = std::floor((width - 66) / 2), card_h = height - 98;
  DrawCard(origin, kMargin, card_w, card_h, true);
  DrawCard(origin, card_w + 44, card_w, card_h, false);
  // Called on every frame, since Dear ImGui closes a popup that is no longer submitted, and after
  // the cards, so that a click shows it without a frame's delay.
  PickPopup();
}
