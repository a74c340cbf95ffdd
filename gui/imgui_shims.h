// What the program needs of Dear ImGui beyond what Debian's 1.86 offers, in
// one place: fonts drawn at any pixel size and in any script, a fill for
// concave outlines, the Enter key, the caret's blinking, and the library
// check made before the context exists.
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

// A font file in memory (one face of it when it is a collection). The bytes
// stay their owner's and outlive every atlas.
struct FontFace {
  const void* bytes = nullptr;
  int size = 0;
  int index = 0;
};

// Names, paths and messages come in every script, so each family carries,
// beside the letters of Latin languages, the characters the program has
// drawn with it: text drawn or measured here is noted at the size it is
// drawn at, and `RebuildFonts` bakes what was new between two frames. A
// character the family's own font lacks comes from the fallback faces
// (merged into every family, first first), which the platform finds on
// demand with `FindFaces`; one that no font has is drawn as U+FFFD, never
// as a question mark. The characters baked beyond the base set are bounded
// by the atlas area they take, so that no listing can grow the atlas
// without end; past that bound they show as U+FFFD too.
void NoteText(ImFont* font, float size, const char* text, const char* end = nullptr);
// Characters were noted that the atlas has not been baked with.
bool FontsWanted();
// Bakes the atlas again with every character noted so far, looking up
// faces for those no loaded font has (each character looked up once).
// Between frames only; the renderer's font texture must be made anew.
void RebuildFonts(ImFontAtlas* atlas);
// Appends a fallback face unless it is there already; false (and nothing
// appended) when its bytes hold no usable font face.
bool AddFallbackFace(const FontFace& face);
// The face of the font file `bytes` that has the most of `chars`, or -1
// when none has any (or the bytes hold no usable font); `*has` (when given)
// receives the characters of `chars` that face has.
int FaceCovering(const void* bytes, int size, const std::vector<ImWchar>& chars,
                 std::vector<ImWchar>* has = nullptr);
// The platform's search: faces of the system's fonts that have some of
// `chars`, which the fonts loaded so far lack (Linux: fontconfig; Windows:
// the fonts GDI knows). Their bytes stay loaded for the rest of the run.
std::vector<FontFace> FindFaces(const std::vector<ImWchar>& chars);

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

// Seconds after this frame until the caret of the text being edited shows
// or hides; -1 when no text is being edited or the caret does not blink.
double CaretWait();

// Creates the library's context: keyboard navigation on, no settings file
// read or written. Stops the program first when the library it was linked
// with is not the one its headers describe (version and layout of the
// shared structures).
void CreateContext();

}  // namespace ui
