// The fonts of the Windows program, in the order it tries them: Verdana (and
// its bold face for headings), else Segoe UI, else the library's own font;
// Segoe UI Bold, Segoe UI Semibold and Consolas for the other roles.
#include <string>

#include "gui/imgui_shims.h"

namespace ui {

void LoadFonts(ImFontAtlas* atlas) {
  const std::string folder = "C:\\Windows\\Fonts\\";
  ClearFamilies();
  ImFont* heading = nullptr;
  ImFont* regular = BakeFamily(atlas, folder + "verdana.ttf", FontRole::kRegular);
  if (regular != nullptr) {
    heading = BakeFamily(atlas, folder + "verdanab.ttf", FontRole::kBold);
  } else {
    regular = BakeFamily(atlas, folder + "segoeui.ttf", FontRole::kRegular);
  }
  if (regular == nullptr) regular = DefaultFamily(atlas);
  ImFont* bold = BakeFamily(atlas, folder + "segoeuib.ttf", FontRole::kBold);
  ImFont* semibold = BakeFamily(atlas, folder + "seguisb.ttf", FontRole::kBold);
  ImFont* mono = BakeFamily(atlas, folder + "consola.ttf", FontRole::kMono);
  g_regular = regular;
  g_bold = bold != nullptr ? bold : regular;
  g_semibold = semibold != nullptr ? semibold : g_bold;
  g_heading = heading != nullptr ? heading : g_bold;
  g_mono = mono != nullptr ? mono : regular;
  ImGui::GetIO().FontDefault = regular;
}

}  // namespace ui
