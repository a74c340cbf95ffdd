// What the program needs of Dear ImGui beyond what Debian's 1.86 offers, in
// one place: fonts drawn at any pixel size, a fill for concave outlines, the
// Enter key, and the library check made before the context exists.
//
// 1.86 draws a font sharply only at the size it was baked at, so every font
// is baked at each size the screens draw it at; `Sized` picks the baked size
// nearest to the one asked for, and the text helpers below draw and measure
// at exactly the size asked for. UI thread only.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

namespace ui {

// The five font handles, set by `LoadFonts` and read by every screen. Any
// handle stands for its whole family of baked sizes.
extern ImFont* g_regular;
extern ImFont* g_semibold;
extern ImFont* g_bold;
extern ImFont* g_heading;
extern ImFont* g_mono;

// Loads the platform's fonts into `atlas`, each at every size the screens
// use (Linux: DejaVu Sans, its bold face for heading, bold and semibold, and
// DejaVu Sans Mono); the library's built-in font stands in for a missing
// regular font, the regular font for a missing bold or mono one. Sets the
// five handles and the library's default font (the regular font at 15 px).
// Call before the atlas is built, after the context exists.
void LoadFonts(ImFontAtlas* atlas);

// What a font family is used for, which decides the sizes it is baked at.
enum class FontRole { kRegular, kBold, kMono };
// Forgets the families baked before (the atlas is filled anew).
void ClearFamilies();
// Bakes the font file at `path` at every size of `role`; the handle returned
// (at the role's default size) stands for the family. Null when the file
// cannot be read.
ImFont* BakeFamily(ImFontAtlas* atlas, const std::string& path, FontRole role);
// The same from a font file's `size` bytes in memory, which stay the
// caller's and must outlive the atlas. Null when they hold no font.
ImFont* BakeFamily(ImFontAtlas* atlas, const void* bytes, int size, FontRole role);
// The library's built-in font as a family of one size.
ImFont* DefaultFamily(ImFontAtlas* atlas);

// The font of `font`'s family baked nearest to `size` pixels.
ImFont* Sized(ImFont* font, float size);

// Draws `text` (UTF-8, up to `end` or its NUL) with the family of `font` at
// `size` pixels.
void DrawText(ImDrawList* list, ImFont* font, float size, ImVec2 pos, ImU32 col,
              const char* text, const char* end = nullptr);

// The size of `text` drawn that way, without wrapping.
ImVec2 MeasureText(ImFont* font, float size, const char* text, const char* end = nullptr);

// Makes the family of `font` at `size` the current font of the library's
// own items (text inputs, tooltips); undone by ImGui::PopFont.
void PushFont(ImFont* font, float size);

// The triangles (three indices into `points` each) that cover the simple
// polygon `points` (either orientation, concave allowed, no holes);
// repeated and collinear points are allowed.
std::vector<int> Triangulate(const ImVec2* points, int count);

// Fills the simple polygon of the draw list's current path in `col` and
// clears the path; unlike PathFillConvex it leaves every notch open.
void PathFillConcave(ImDrawList* list, ImU32 col);

// True on the frames the Enter key went down (repeats counted).
bool EnterPressed();

// Creates the library's context: keyboard navigation on, no settings file
// read or written. Stops the program first when the library it was linked
// with is not the one its headers describe (version and layout of the
// shared structures).
void CreateContext();

}  // namespace ui
