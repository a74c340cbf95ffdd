/*
 * Draws the compress screen anew each frame and starts the compress job from it. The form's state
 * lives in globals that the widgets edit in place and that last between frames; StartCompress
 * turns them into a job, after asking when the output exists. TakeRecoveryDefault has to run
 * before the options are drawn, so that the saved percentage is among the choices. While a job is
 * busy the tier and the options are locked.
 */
#include "gui/compress_screen.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/files/fsutil.h"
#include "core/files/settings.h"
#include "gui/app.h"
#include "gui/icons.h"
#include "gui/imgui_shims.h"
#include "gui/job_controller.h"
#include "gui/screen_pieces.h"

// An index for KavApp::TierName, 0 to 3; the start value 1 is "balanced".
int g_tier = 1;
bool g_encrypt = false;
// Edited in place by the text field and limited to 255 bytes plus the terminator. The text stays
// when encryption is switched off, so CompressReady and StartCompress look at `g_encrypt` first.
char g_pw[256] = "";
char g_pw_again[256] = "";
int g_recovery = 0;
bool g_options_open = false;

namespace {

int g_recovery_saved = 0;  // the settings' percent when the screen was entered

// A path chosen through a dialog becomes the one input, and the output
// follows it.
void PickInput(const std::string& path) {
  const std::string output = mkav::DefaultArchivePath(path);
  // Both paths are checked before either field changes, so a path that is too long leaves the form
  // as it was.
  if (!FitsPathField(path) || !FitsPathField(output)) return;
  // StartCompress prefers this list to the path field, so a list left here would be compressed
  // instead of the picked path.
  g_comp_items.clear();
  CopyPath(g_comp_in, path);
  CopyPath(g_comp_out, output);
}

// Called every frame, but shows something only after DrawCompress has opened "##pickin". Both must
// use that name in the same window, as ImGui builds the popup's id from the two.
void InputPopup(float right) {
  ImGui::SetNextWindowPos(ImVec2(right - 150, 220));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(0.04f, 0.13f, 0.26f, 0.98f));
  ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0.20f, 0.55f, 0.90f, 0.80f));
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImVec4(0.12f, 0.40f, 0.72f, 0.90f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
  if (ImGui::BeginPopup("##pickin")) {
    if (ImGui::Selectable("  Choose a file...", false, 0, ImVec2(150, 26))) {
      BrowseOpenFile(PickInput, kAnyFileFilter);
    }
    if (ImGui::Selectable("  Choose a folder...", false, 0, ImVec2(150, 26))) {
      BrowseFolder("Select folder to compress", PickInput);
    }
    // ImGui wants EndPopup only when BeginPopup returned true. The style pops below must run
    // either way, and match the two variables and three colours pushed above.
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
}

void OptionsHeader(ImDrawList* list, ImVec2 o, float w, float h) {
  const float right = w - 22;
  ImGui::SetCursorScreenPos(o + ImVec2(22, 372));
  if (ImGui::InvisibleButton("##options", ImVec2(right - 22, 38))) {
    g_options_open = !g_options_open;
    // The window grows only if it is too low for the panel, and shrinks only from exactly the
    // height set here. From 790 it goes to 956 and back, while a window the user made 1000 high
    // keeps its size.
    if (g_options_open && h < 956) {
      app::WantSize(int(w), 956);
    } else if (!g_options_open && h == 956) {
      app::WantSize(int(w), 790);
    }
  }
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ui::Panel(list, o + ImVec2(22, 372), o + ImVec2(right, 410), 8);
  // Three points make the arrow: pointing down when the panel is open, right when it is closed.
  const ImVec2 open[] = {o + ImVec2(40, 389), o + ImVec2(44, 393), o + ImVec2(48, 389)};
  const ImVec2 closed[] = {o + ImVec2(42, 387), o + ImVec2(46, 391), o + ImVec2(42, 395)};
  list->AddPolyline(g_options_open ? open : closed, 3, ui::kTextDim, 0, 1.6f);
  ui::DrawText(list, ui::g_heading, 15.5f, o + ImVec2(64, 383), ui::kText, "Compression Options");
  const std::string summary = OptionsSummary(g_encrypt, g_recovery);
  const ImU32 col = g_encrypt ? ui::kGreen : ui::kTextDim;
  // The summary's width is subtracted so that it ends 16 pixels before the panel's edge, however
  // long it is. The lock is then placed from the text's left end.
  const float left = o.x + right - 16 - ui::MeasureText(ui::g_regular, 15, summary.c_str()).x;
  ui::DrawText(list, ui::g_regular, 15, ImVec2(left, o.y + 383), col, summary.c_str());
  if (g_encrypt) ui::IconLock(list, ImVec2(left - 14, o.y + 390), 16, col);
}

void PasswordBox(ImDrawList* list, ImVec2 o, float p, bool busy) {
  const ImVec2 text = ui::MeasureText(ui::g_regular, 16.5f, "Password");
  ImGui::SetCursorScreenPos(o + ImVec2(36, p + 14));
  // The button covers box and caption together: it begins at 36 and the caption at 64, hence the
  // 28 added to the text's width. While busy it still takes the click, but the setting does not
  // change.
  if (ImGui::InvisibleButton("##encrypt", ImVec2(text.x + 28, 24)) && !busy) g_encrypt = !g_encrypt;
  const bool hovered = !busy && ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const ImVec2 box(o.x + 37, o.y + p + 17), box_max(o.x + 55, o.y + p + 35);
  if (g_encrypt) {
    AccentGlow(list, box, box_max, 4, 0.9f);
    list->AddRectFilled(box, box_max, IM_COL32(20, 120, 230, 255), 4);
    list->AddRect(box, box_max, IM_COL32(140, 215, 255, 255), 4, 0, 1.4f);
    const ImVec2 check[] = {box + ImVec2(4, 9.5f), box + ImVec2(7.5f, 13), box + ImVec2(14, 5)};
    list->AddPolyline(check, 3, IM_COL32(255, 255, 255, 255), 0, 2);
  } else {
    list->AddRectFilled(box, box_max, IM_COL32(8, 28, 56, 255), 4);
    list->AddRect(box, box_max, hovered ? ui::kAccent : IM_COL32(90, 140, 200, 255), 4, 0, 1.4f);
  }
  const ImU32 caption = busy ? IM_COL32(120, 150, 180, 255)
                             : (g_encrypt || hovered) ? ui::kText : IM_COL32(190, 214, 238, 255);
  ui::DrawText(list, ui::g_regular, 16.5f, o + ImVec2(64, p + 14 + (24 - text.y) / 2), caption, "Password");
}

void RecoveryRow(ImDrawList* list, ImVec2 o, float right, float p, bool busy) {
  const float caption = ui::MeasureText(ui::g_regular, 16.5f, "Recovery record").x;
  ui::DrawText(list, ui::g_regular, 16.5f, o + ImVec2(36, p + 126), ui::kText, "Recovery record");
  const float first = 36 + caption + 26;
  bool hovered = false;
  ImGui::BeginDisabled(busy);
  // Built from the percentage saved on entering, not from the current choice. An unusual saved
  // value thus keeps its button after another one is picked.
  const std::vector<int> choices = RecoveryChoices(g_recovery_saved);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "##rr%zu", i);
    const std::string label = choices[i] == 0 ? "Off" : std::to_string(choices[i]) + "%";
    const int before = g_recovery;
    // The setting is stored only when the value really changed; a click on the button already
    // chosen writes nothing.
    if (ui::Radio(id, label.c_str(), o + ImVec2(first + 74 * float(i), p + 124), choices[i], &g_recovery) &&
        g_recovery != before) {
      mkav::SetRecoveryDefault(g_recovery);
    }
    // Disabled items normally do not count as hovered; the flag keeps the explanation available
    // while a job runs.
    hovered = hovered || ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  }
  ImGui::EndDisabled();
  // The hint begins after the last button, so an added choice moves it 74 pixels to the right, and
  // it is shortened to the room left.
  const float hint_x = first + 74 * float(choices.size()) + 8;
  const std::string hint = ui::Elide(ui::g_regular, 15,
                                     g_recovery > 0 ? "Repairs damage up to that much of the archive" : "No repair data",
                                     right - 16 - hint_x);
  ui::DrawText(list, ui::g_regular, 15, o + ImVec2(hint_x, p + 127), ui::kTextDim, hint.c_str());
  hovered = hovered || ImGui::IsMouseHoveringRect(o + ImVec2(hint_x, p + 124), o + ImVec2(right, p + 148));
  if (hovered) {
    ui::Tooltip((std::string("A recovery record adds repair data after the archive") +
                 ": 3% makes the archive about 3% larger and lets up to 3% of it be rebuilt if it is damaged on a "
                 "disk, a stick or a download (mkav repair). It works on encrypted" +
                 " archives too, without the password. Your choice is remembered for new archives.")
                    .c_str(),
                380);
  }
}

void OptionsPanel(ImDrawList* list, ImVec2 o, float right, bool busy) {
  const float p = 416;
  ui::Panel(list, o + ImVec2(22, p), o + ImVec2(right, 576), 8);
  PasswordBox(list, o, p, busy);
  // Two equal fields share the row with a gap of 10 between them and 10 after them. With `right`
  // at 1000 each is 412 wide: 156 to 568 and 578 to 990.
  const float f = (right - 156 - 20) / 2;
  ImGui::BeginDisabled(busy || !g_encrypt);
  ui::Field("pw", g_pw, sizeof g_pw, o + ImVec2(156, p + 9), f, g_encrypt ? "Password (AES-256)" : "No password",
            ui::IconLock, nullptr, false, true, nullptr, false);
  ui::Field("pw2", g_pw_again, sizeof g_pw_again, o + ImVec2(166 + f, p + 9), f,
            g_encrypt ? "Again, to check it" : "", ui::IconLock, nullptr, false, true, nullptr, false);
  ImGui::EndDisabled();
  // Stays silent until the second field has text, so it does not complain while the first is being
  // typed. CompressReady refuses the empty second field all the same.
  if (g_encrypt && std::strcmp(g_pw, g_pw_again) != 0 && g_pw_again[0] != '\0') {
    ui::DrawText(list, ui::g_regular, 13.5f, o + ImVec2(166 + f + 42, p + 46), ui::kRed, "The passwords differ");
  }
  const ImU32 line = ui::WithAlpha(ui::kEdge, 0.3f);
  list->AddLine(o + ImVec2(36, p + 60), o + ImVec2(right - 14, p + 60), line, 1);
  list->AddLine(o + ImVec2(36, p + 110), o + ImVec2(right - 14, p + 110), line, 1);
  RecoveryRow(list, o, right, p, busy);
}

// Inputs and output are copied now, because the answer to the question may come after the form has
// changed. Tier, password and recovery percent are read from the form only when `start` runs.
void StartCompress() {
  std::vector<std::string> inputs = g_comp_items;
  if (inputs.empty()) inputs.emplace_back(g_comp_in);
  const std::string output = g_comp_out;
  const auto start = [inputs, output] {
    // Asked again here, as a job may have begun while the question was open.
    if (g_app.busy || inputs.empty()) return;
    // With encryption off, a password still in the field is ignored and the archive is written
    // unsealed.
    plat::SecretText password(g_encrypt ? g_pw : "");
    g_app.begin_job();
    g_app.start_compress(inputs, output, g_tier, std::move(password), g_recovery);
  };
  if (plat::FileExists(output)) {
    plat::Confirm("Replace the existing file?\n\n" + output, start);
  } else {
    start();
  }
}

}  // namespace

// With encryption on and 3 percent the text is "Password, recovery 3%"; at 0 the recovery part is
// left out.
std::string OptionsSummary(bool encrypt, int recovery) {
  std::string text = encrypt ? "Password" : "No password";
  if (recovery > 0) text += ", recovery " + std::to_string(recovery) + "%";
  return text;
}

// Sets the choice and the remembered saved value together, so that RecoveryChoices offers a button
// for the one selected.
void TakeRecoveryDefault() {
  g_recovery = g_recovery_saved = mkav::RecoveryDefault();
}

std::vector<int> RecoveryChoices(int saved) {
  std::vector<int> choices(std::begin(kRecoveryPercents), std::end(kRecoveryPercents));
  if (std::find(choices.begin(), choices.end(), saved) == choices.end()) {
    // Inserted before the first larger percentage, which keeps the buttons ascending. This relies
    // on kRecoveryPercents being sorted; a value already listed is not added twice.
    choices.insert(std::upper_bound(choices.begin(), choices.end(), saved), saved);
  }
  return choices;
}

// With encryption on, the password must be non-empty and typed the same twice. With it off,
// neither password field matters.
bool CompressReady() {
  return g_comp_in[0] != '\0' && g_comp_out[0] != '\0' &&
         (!g_encrypt || (g_pw[0] != '\0' && std::strcmp(g_pw, g_pw_again) == 0));
}

void DrawCompress(ImVec2 o, float w, float h) {
  // Read once, so that all parts of a frame agree on whether the form is locked.
  const bool busy = g_app.busy;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float right = w - 22;
  DrawFormHeader(o, w, h, "Compress", "Create new archive (.kav)", true);

  Label(o, 160, "Input File / Folder");
  if (PathRow(o, w, 184, "cin", g_comp_in, "Path to file or folder...", ui::IconFolder, nullptr, nullptr,
              !g_comp_items.empty())) {
    ImGui::OpenPopup("##pickin");
  }
  InputPopup(o.x + right);

  Label(o, 234, "Output Archive File Path");
  if (PathRow(o, w, 258, "cout", g_comp_out, "Path to output file...", ui::IconDocument, nullptr, nullptr, false)) {
    BrowseSave(kSaveFilter, "kav", [](const std::string& path) {
      // Runs when the dialog delivers a path; one too long for the field is dropped and the old
      // output stays.
      if (FitsPathField(path)) CopyPath(g_comp_out, path);
    });
  }

  ui::Panel(list, o + ImVec2(22, 308), o + ImVec2(right, 360), 8);
  ui::DrawText(list, ui::g_heading, 15.5f, o + ImVec2(38, 323), ui::kText, "Tier Selection");
  ImGui::BeginDisabled(busy);
  TierRadios("tier", o.x + 192, o.y + 322, (w - 234) / 4, &g_tier);
  ImGui::EndDisabled();

  OptionsHeader(list, o, w, h);
  if (g_options_open) OptionsPanel(list, o, right, busy);

  // Each start is 14 pixels below what lies above: the panel ends at 576, the closed header at
  // 410. At the matching window heights the log is equally high, 956 - 84 - 590 = 282 and 790 - 84
  // - 424 = 282, and in a low window it keeps at least 70.
  const float top = g_options_open ? 590 : 424;
  DrawLog(o, w, top, std::max(h - 84 - top, 70.0f));
  if (DrawActionRow(o, w, h, "Compress", ui::IconCompress, CompressReady(), nullptr, nullptr, nullptr, false)) {
    StartCompress();
  }
}
