// The fonts of the Windows program, in the order it tries them: Verdana (and
// its bold face for headings), else Segoe UI, else DejaVu Sans from the
// program's own resources, else the library's own font; Segoe UI Bold (else,
// beside DejaVu Sans, DejaVu Sans Bold from the resources), Segoe UI
// Semibold and Consolas for the other roles. The library's own font has no dash, no ellipsis and no
// letter beyond ASCII, and is wider than the layout allows for, so it only
// stands in when the resources cannot be read.
#include <windows.h>

#include <string>

#include "gui/imgui_shims.h"

namespace ui {
namespace {

// The ids of kav.rc.
constexpr int kDejaVuSans = 101;
constexpr int kDejaVuSansBold = 102;

// The font file embedded as resource `id` of the program, baked for `role`;
// null when the program has no such resource.
ImFont* BakeResource(ImFontAtlas* atlas, int id, FontRole role) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_RCDATA);
  HGLOBAL loaded = found != nullptr ? LoadResource(nullptr, found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  return BakeFamily(atlas, bytes, bytes != nullptr ? int(SizeofResource(nullptr, found)) : 0, role);
}

}  // namespace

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
  // DejaVu's bold face only beside its regular one, never beside Verdana
  // or Segoe UI.
  bool dejavu = false;
  if (regular == nullptr) dejavu = (regular = BakeResource(atlas, kDejaVuSans, FontRole::kRegular)) != nullptr;
  if (regular == nullptr) regular = DefaultFamily(atlas);
  ImFont* bold = BakeFamily(atlas, folder + "segoeuib.ttf", FontRole::kBold);
  if (bold == nullptr && dejavu) bold = BakeResource(atlas, kDejaVuSansBold, FontRole::kBold);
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
