/*
 * Draws the About card and, nested in it, a second card that explains large memory pages; both are
 * popups rebuilt on every frame. Two flags, g_show_about and g_show_pages_info, carry a click to
 * the OpenPopup call and are cleared there, so one click opens a popup once. BeginCard and
 * DrawCard give both windows the same frame, and what follows is placed by fixed offsets from the
 * corners DrawCard hands back. The large-pages setting is read as the About window opens and kept
 * in g_pages_on, so the row shows that reading until the next opening.
 */
#include "gui/about_window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>

#include "gui/app.h"
#include "gui/icons.h"
#include "gui/imgui_shims.h"
#include "gui/large_pages.h"
#include "gui/widgets.h"

namespace {

constexpr char kAboutId[] = "About Marvane KAV";
constexpr char kPagesId[] = "Large memory pages";
constexpr ImU32 kRule = IM_COL32(30, 113, 184, 235);
constexpr float kGap = 8;  // between a row's value and a button after it

bool g_pages_on = false;
bool g_show_pages_info = false;

// A borderless, transparent modal of `size` centred on the main viewport;
// true while open (then EndPopup is the caller's).
bool BeginCard(const char* id, ImVec2 size) {
  // Size and position are set again on every call, so the card stays centred when the main window
  // is resized. The pivot of 0.5, 0.5 puts the popup's middle on that centre, not its corner.
  ImGui::SetNextWindowSize(size);
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  const bool open = ImGui::BeginPopupModal(
      id, nullptr,
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings);
  // Popped before the result is looked at: the style stacks balance whether or not the popup is
  // open, and the card's contents are drawn with the normal style.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  return open;
}

// The card inset by 12 in the popup: a soft glow of ten outlines, the
// gradient fill and the edge. Gives the card's corners.
void DrawCard(ImDrawList* list, ImVec2* min, ImVec2* max) {
  *min = ImGui::GetWindowPos() + ImVec2(12, 12);
  *max = ImGui::GetWindowPos() + ImGui::GetWindowSize() - ImVec2(12, 12);
  const float edge_alpha = float((ui::kEdge >> IM_COL32_A_SHIFT) & 0xFF);
  // From the outermost ring inwards, opacity grows with the square of the closeness to the edge.
  // With an edge alpha of 255, n = 10 gives k = 1/11 and an alpha of 0.69, cut to 0, while n = 1
  // gives k = 10/11 and 69.
  for (int n = 10; n >= 1; --n) {
    const float k = 1 - float(n) / 11;
    const float alpha = std::min(255.0f, edge_alpha * k * k * 0.6f * 0.55f);
    const ImU32 col = (ui::kEdge & ~IM_COL32_A_MASK) | (ImU32(alpha) << IM_COL32_A_SHIFT);
    const ImVec2 grow{float(n), float(n)};
    // The corner radius grows with the ring, which keeps the corners concentric. The last ring
    // lies 10 outside the card, so with its line width it still fits the margin of 12; a wider
    // glow would be clipped by the popup.
    list->AddRect(*min - grow, *max + grow, col, 12 + float(n), 0, 1.5f);
  }
  ui::RoundGradient(list, *min, *max, 12, IM_COL32(16, 50, 98, 250), IM_COL32(6, 24, 52, 250));
  list->AddRect(*min, *max, ui::WithAlpha(ui::kEdge, 0.8f), 12, 0, 1.2f);
}

// The small emblem, the title, the close button and the rule below them;
// true when the close button was clicked.
bool DrawTitle(ImDrawList* list, ImVec2 card, float right, const char* title, const char* close_id) {
  ui::Snowflake(list, card + ImVec2(30, 26), 12, ui::kCyan, 2.2f);
  ui::DrawText(list, ui::g_semibold, 18, card + ImVec2(56, 15), ui::kText, title);
  const bool close = ui::TitleButton(close_id, ImVec2(right - 44, card.y + 12), 30, 2, false);
  list->AddLine(card + ImVec2(12, 52), ImVec2(right - 12, card.y + 52), kRule, 1);
  return close;
}

// One info row at offset y: icon, label and value, the value kept left of
// `value_right` (made smaller or shortened when it would reach it).
void DrawRow(ImDrawList* list, ImVec2 card, float y, ui::IconFn icon, const char* label,
             const char* value, ImU32 col, float value_right) {
  icon(list, card + ImVec2(40, y + 10), 18, ui::kCyan);
  ui::DrawText(list, ui::g_regular, 15, card + ImVec2(64, y + 1), ui::kTextDim, label);
  // Values start 200 from the card's left edge, so the room is what lies between there and
  // value_right.
  const ui::FittedText fitted = ui::FitText(ui::g_regular, 15, value, value_right - (card.x + 200));
  ui::DrawText(list, ui::g_regular, fitted.size, card + ImVec2(200, y + 1), col, fitted.text.c_str());
}

// The Website value is a link: hand cursor and underline while hovered.
void DrawWebsiteLink(ImDrawList* list, ImVec2 at) {
  // Measured at size 15, the size DrawRow starts from, so the clickable area covers the drawn text
  // as long as the address fits its row without being shrunk.
  const ImVec2 size = ui::MeasureText(ui::g_regular, 15, kWebsite);
  ImGui::SetCursorScreenPos(at);
  const bool clicked = ImGui::InvisibleButton("##website", size);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    list->AddLine(at + ImVec2(0, size.y), at + size, ui::kCyan, 1);
  }
  if (clicked) plat::OpenUrl(kWebsite);
}

// Shows the platform's note when there is one, else the state read at opening. Where the setting
// can be changed here the button switches it; elsewhere it opens the explanatory window.
void DrawPagesRow(ImDrawList* list, ImVec2 card, float right) {
  const char* note = plat::LargePagesNote();
  const char* value = note != nullptr ? note : g_pages_on ? "Large" : "Standard";
  const bool can_change = plat::CanChangeLargePages();
  // The two buttons are 80 and 172 wide; either way the right edge ends 24 from the card's.
  const float button_left = can_change ? right - 104 : right - 196;
  DrawRow(list, card, 354, ui::IconGear, "Memory pages", value, g_pages_on ? ui::kGreen : ui::kText,
          button_left - kGap);
  const ImVec2 tip_min = card + ImVec2(200, 354);
  if (can_change) {
    // The last argument turns off clipping to the current clip rectangle: just the rectangle of
    // the value text is tested, and it stops short of the button.
    if (ImGui::IsMouseHoveringRect(tip_min, ImVec2(button_left - kGap, card.y + 376), false)) {
      ui::Tooltip("Large memory pages compress up to about 10% faster. They need a Windows right that "
                  "an administrator approves, and a change works from your next sign-in. They stay in "
                  "physical memory while a compression runs.",
                  380);
    }
    if (ui::Button("##largepages", g_pages_on ? "Turn off" : "Turn on", ImVec2(button_left, card.y + 350),
                   ImVec2(80, 28), ui::ButtonKind::Secondary, nullptr, note == nullptr)) {
      // Passes the state wanted, not the present one. g_pages_on is left alone, so the row keeps
      // its text until the window is opened again.
      plat::ChangeLargePages(!g_pages_on);
    }
    return;
  }
  if (ImGui::IsMouseHoveringRect(tip_min, ImVec2(button_left, card.y + 376), false)) {
    ui::Tooltip("Large memory pages compress up to about 10% faster. This copy can't turn them on itself: "
                "the button says how.",
                380);
  }
  if (ui::Button("##largepagesinfo", g_pages_on ? "About this" : "Up to 10% faster",
                 ImVec2(button_left, card.y + 350), ImVec2(172, 28), ui::ButtonKind::Secondary,
                 ui::IconInfo, true)) {
    // DrawLargePagesInfo runs later in the same frame and turns this into an opened popup.
    g_show_pages_info = true;
  }
}

// The explanatory window of the large-pages row, nested in the About window.
void DrawLargePagesInfo() {
  // Must run between the About window's BeginCard and EndPopup: that makes this popup its child,
  // and OpenPopup and BeginPopupModal then see the same ID stack.
  if (g_show_pages_info) {
    ImGui::OpenPopup(kPagesId);
    g_show_pages_info = false;
  }
  if (!BeginCard(kPagesId, ImVec2(508, 460))) return;
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImVec2 card, card_max;
  DrawCard(list, &card, &card_max);
  const float right = card_max.x, bottom = card_max.y;
  bool close = DrawTitle(list, card, right, kPagesId, "##pagesinfoclose");
  ui::DrawText(list, ui::g_bold, 26, card + ImVec2(24, 68), ui::kCyan, "Up to 10% faster");
  const float x = card.x + 24, wrap = right - 24 - x;
  float y = card.y + 108;
  // Measures with the font, size and wrap width it draws with, so y moves down by exactly the
  // height the wrapped text takes, and longer wording pushes the rest down.
  const auto paragraph = [&](const char* text, ImU32 col, float gap) {
    ImFont* font = ui::Sized(ui::g_regular, 15);
    const ImVec2 extent = font->CalcTextSizeA(15, FLT_MAX, wrap, text);
    list->AddText(font, 15, ImVec2(x, y), col, text, nullptr, wrap);
    y += extent.y + gap;
  };
  const auto heading = [&](const char* text) {
    ui::DrawText(list, ui::g_heading, 15.5f, ImVec2(x, y), ui::kText, text);
    y += 22;
  };
  const ImU32 body = IM_COL32(206, 224, 245, 255);
  paragraph("Marvane KAV compresses up to about 10% faster when Windows lets it use large memory pages: "
            "the \"Lock pages in memory\" right, which no account has until an administrator gives it.",
            body, 8);
  paragraph(plat::IsStorePackage()
                ? "The Microsoft Store version can't change Windows' security settings, so it can't turn "
                  "this on for you."
                : "This copy of Marvane KAV doesn't have the tool that turns it on.",
            body, 12);
  list->AddLine(ImVec2(x, y), ImVec2(right - 24, y), kRule, 1);
  y += 12;
  heading("With one click");
  paragraph("Download our large pages tool and open it.", ui::kTextDim, 10);
  heading("By hand (Windows Pro and above)");
  paragraph("Local Security Policy, User Rights Assignment, \"Lock pages in memory\": add your account.",
            ui::kTextDim, 10);
  paragraph("Either way, it works from your next sign-in to Windows.", ui::kTextDim, 0);
  // The buttons hang from the card's bottom, not from y, so the text above has to end before
  // bottom - 58; longer wording needs a taller card in the BeginCard call.
  if (ui::Button("##pagesinfohow", "Show me how", ImVec2(x, bottom - 58), ImVec2(190, 40),
                 ui::ButtonKind::Primary, ui::IconExternal, true)) {
    plat::OpenUrl(kLargePagesHelp);
    close = true;
  }
  // With |= the button is drawn and handled even when close is already true; a short-circuiting ||
  // would skip it for that frame.
  close |= ui::Button("##pagesinfodone", "Close", ImVec2(right - 154, bottom - 58), ImVec2(130, 40),
                      ui::ButtonKind::Secondary, nullptr, true);
  // Acts on the popup being built, so it has to come before EndPopup; the About window beneath
  // stays open.
  if (close) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

}  // namespace

std::string BuildText(const std::string& version) {
  std::string build = version;
  while (std::count(build.begin(), build.end(), '.') < 3) build += ".0";
  return build;
}

void DrawAbout() {
  if (g_show_about) {
    ImGui::OpenPopup(kAboutId);
    g_show_about = false;
    g_pages_on = plat::LargePagesOn();
  }
  const bool pages = plat::HasLargePages();
  // Rows are 30 apart, so the Memory pages row adds 30. The card is 24 less than the popup, b + 76
  // high; the Close button spans b + 12 to b + 52, which leaves 24 below it in both layouts.
  const float b = pages ? 394 : 364;
  if (!BeginCard(kAboutId, ImVec2(520, b + 100))) return;
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImVec2 card, card_max;
  DrawCard(list, &card, &card_max);
  const float right = card_max.x;
  bool close = DrawTitle(list, card, right, kAboutId, "##aboutclose");

  ui::Snowflake(list, card + ImVec2(64, 124), 40, ui::kCyan, 5);
  ui::DrawText(list, ui::g_bold, 34, card + ImVec2(124, 84), ui::kText, "Marvane ");
  // The trailing space is measured too, so the second word starts one space after the first.
  const float kav = 124 + ui::MeasureText(ui::g_bold, 34, "Marvane ").x;
  ui::DrawText(list, ui::g_bold, 34, card + ImVec2(kav, 84), ui::kCyan, "KAV");
  char version[16];
  // A longer version is cut, not overrun: after the "v" there is room for 14 characters and the
  // terminator.
  std::snprintf(version, sizeof version, "v%s", app::Version());
  ui::DrawText(list, ui::g_regular, 16, card + ImVec2(124, 128), ui::kTextDim, version);
  ui::DrawText(list, ui::g_regular, 15, card + ImVec2(124, 152), ui::kTextDim, "BWT + context mixing");
  list->AddLine(card + ImVec2(24, 190), ImVec2(right - 24, card.y + 190), kRule, 1);

  DrawRow(list, card, 294, ui::IconGear, "Build", BuildText(app::Version()).c_str(), ui::kText, right - 24);
  DrawRow(list, card, 324, ui::IconGlobe, "Website", kWebsite, ui::kCyan, right - 24);
  // DrawRow puts its text 1 below the row's offset, hence 325 for the row at 324; the two have to
  // move together.
  DrawWebsiteLink(list, card + ImVec2(200, 325));
  if (pages) DrawPagesRow(list, card, right);

  close |= ui::Button("##aboutdone", "Close", ImVec2(right - 154, card.y + b + 12), ImVec2(130, 40),
                      ui::ButtonKind::Secondary, nullptr, true);
  // Called while the About popup is still current, and after DrawPagesRow, whose click it picks
  // up.
  DrawLargePagesInfo();
  if (close) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}
