// The fonts of the Linux program: the DejaVu family Debian installs.
#include <string>

#include "gui/imgui_shims.h"

namespace ui {

void LoadFonts(ImFontAtlas* atlas) {
  const std::string folder = "/usr/share/fonts/truetype/dejavu/";
  ClearFamilies();
  ImFont* regular = BakeFamily(atlas, folder + "DejaVuSans.ttf", FontRole::kRegular);
  if (regular == nullptr) regular = DefaultFamily(atlas);
  ImFont* bold = BakeFamily(atlas, folder + "DejaVuSans-Bold.ttf", FontRole::kBold);
  ImFont* mono = BakeFamily(atlas, folder + "DejaVuSansMono.ttf", FontRole::kMono);
  g_regular = regular;
  g_bold = bold != nullptr ? bold : regular;
  g_semibold = g_bold;  // the family has no semibold face
  g_heading = g_bold;
  g_mono = mono != nullptr ? mono : regular;
  ImGui::GetIO().FontDefault = regular;
}

}  // namespace ui
