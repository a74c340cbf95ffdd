// Icons, emblems and illustrations: every symbol of the program is drawn as
// vector strokes on a draw list, so it stays sharp at any size and takes any
// colour. An icon draws only in the colour it is given (alpha included);
// positions scale with the size, stroke thicknesses do not. UI thread only.
#pragma once

#include <imgui.h>

#include <string>

namespace ui {

// The thirteen icons, of the kit's IconFn type: (list, centre, size, colour).
void IconFolder(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconExtract(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconDocument(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconCompress(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconCancel(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconTest(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconInfo(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconLock(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconRepair(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconConvert(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconExternal(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconGlobe(ImDrawList* list, ImVec2 c, float s, ImU32 col);
void IconGear(ImDrawList* list, ImVec2 c, float s, ImU32 col);

// An eight-toothed gear outline of outer radius `radius` with its hub.
void Gear(ImDrawList* list, ImVec2 c, float radius, ImU32 col, float thickness);
// The program's emblem: a six-armed crystal of `radius` whose first arm
// points straight up.
void Snowflake(ImDrawList* list, ImVec2 c, float radius, ImU32 col, float thickness);
// The program's icon as kav.ico holds it (the snowflake in cyan on a
// rounded dark-blue square), as an SVG document of 256 × 256 units, for the
// desktops that take icons from files.
std::string ProgramIconSvg();

// The compress card's illustration: a glass-blue archive page with a folded
// corner, a gear, stripes and ".kav", about `s` high.
void ArchiveHero(ImDrawList* list, ImVec2 c, float s);
// The decompress card's illustration: an open folder with a soft shadow and
// three wavy trails of light dots rising from it, about `s` wide.
void FolderHero(ImDrawList* list, ImVec2 c, float s);

}  // namespace ui
