// The widget kit: the program's palette and the custom-drawn controls and
// painting functions every screen is built from.
//
// Each interactive widget is called once per frame with an absolute screen
// position, places exactly one Dear ImGui item there (an invisible button,
// or for a text field the text input itself), so the caller may query that
// item right after the call, and paints its look on the current window's
// draw list. The painting functions take a draw list and create no item.
// Nothing is kept between frames but ImGui's own item state and one editing
// flag per text field. UI thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <string>

namespace ui {

// Palette. Colours are packed as Dear ImGui packs them.
inline constexpr ImU32 kBgTop = IM_COL32(7, 20, 42, 255);
inline constexpr ImU32 kBgBottom = IM_COL32(4, 13, 31, 255);
inline constexpr ImU32 kEdge = IM_COL32(52, 140, 230, 255);
inline constexpr ImU32 kAccent = IM_COL32(70, 190, 255, 255);
inline constexpr ImU32 kText = IM_COL32(232, 242, 255, 255);
inline constexpr ImU32 kTextDim = IM_COL32(140, 176, 214, 255);
inline constexpr ImU32 kCyan = IM_COL32(92, 219, 246, 255);
inline constexpr ImU32 kFieldEdge = IM_COL32(33, 100, 154, 255);
inline constexpr ImU32 kGreen = IM_COL32(38, 190, 110, 255);
inline constexpr ImU32 kRed = IM_COL32(224, 72, 72, 255);

// The colours of a button: 0 for the main action, 1 for Cancel while a job
// runs, 2 for secondary choices.
enum class ButtonKind { Primary = 0, Danger = 1, Secondary = 2 };

// An icon: draws into the list around the centre at the size (pixels) in
// the one colour given.
using IconFn = void (*)(ImDrawList* list, ImVec2 centre, float size, ImU32 col);

// `col` with its alpha multiplied by `f`, truncated and held to 0..255.
ImU32 WithAlpha(ImU32 col, float f);

// A push button of `size` at `pos`. True on the frame the left button goes
// down over it (the press, not the release); always false when disabled.
// Its label (with the icon) stays inside it: a label too wide for the
// button is drawn smaller, or shortened (FitText).
bool Button(const char* id, const char* label, ImVec2 pos, ImVec2 size, ButtonKind kind,
            IconFn icon, bool enabled);

// An on/off switch with its label. True on the frame an enabled switch is
// clicked (press and release over it), having flipped `*value`; a disabled
// switch keeps its value and returns false.
bool Switch(const char* id, const char* label, ImVec2 pos, bool* value, bool enabled);

// A radio button standing for `value`. True on the frame it is clicked,
// having stored `value` into `*current` (also when it was chosen already).
bool Radio(const char* id, const char* label, ImVec2 pos, int value, int* current);

// A one-line text field 34 px high: an icon area of 42 px, then the text
// input over `buffer` (`capacity` bytes with the terminator). True when the
// text changed this frame. `*active_out`: the field is being edited;
// `*submitted_out`: editing ended this frame by Enter. With `elide_idle`, a
// text too long for the field is shown shortened in the middle, and one in
// a right-to-left script in visual order, while it is not edited (never
// for passwords); while edited it shows as typed.
bool Field(const char* id, char* buffer, int capacity, ImVec2 pos, float width, const char* hint,
           IconFn icon, bool* active_out, bool read_only, bool password, bool* submitted_out,
           bool elide_idle);
// The rectangle (top-left and bottom-right corners) of the field being
// edited in the current frame, where its caret blinks; all zero when no
// field is edited.
ImVec4 EditedField();

// What a field shows over its text while idle: the text elided and in
// visual order, or empty when that is the text itself. `width` is the
// field's width.
std::string FieldOverlay(const char* buffer, float width, bool password, bool elide_idle,
                         bool editing);

// A square title-bar button; glyph 0 minimise, 1 maximise (the restore
// symbol when `maximised`), 2 close, 3 help. True on the frame it is clicked
// (press and release over it).
bool TitleButton(const char* id, ImVec2 pos, float size, int glyph, bool maximised);

// Shows `text` as a tooltip this frame, wrapped at `wrap_width`.
void Tooltip(const char* text, float wrap_width);

void Panel(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding);
// `glow` 0..1 scales the outer glow and the edge.
void Card(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float glow);
// A track with a glowing fill of `fraction` (0..1) of its inner width; a
// fill under 2 px is not drawn.
void ProgressBar(ImDrawList* list, ImVec2 min, ImVec2 max, float fraction, ImU32 col);
// A rounded rectangle shaded from `top` to `bottom`, with `top`'s alpha.
void RoundGradient(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, ImU32 top,
                   ImU32 bottom);
// Appends the closed outline through `points` with every corner rounded by
// up to `radius` (half the shorter neighbouring edge at most) to the list's
// current path; filling or stroking it is the caller's.
void RoundedPath(ImDrawList* list, const ImVec2* points, int count, float radius);
void TextCentered(ImDrawList* list, ImFont* font, float size, ImVec2 centre, ImU32 col,
                  const char* text);

// `text` shortened to at most `max_width` pixels (in `font` at `size`) by
// keeping as many characters as fit, half from the front and half from the
// end, around "…"; never cuts a UTF-8 character. A text that fits comes back
// unchanged.
std::string Elide(ImFont* font, float size, const std::string& text, float max_width);

// A text drawn so that it stays inside `room` pixels: at `size` when it
// fits, else at the largest size down to three quarters of `size` at which
// it fits, else at that smallest size shortened by Elide.
struct FittedText {
  float size;
  std::string text;
};
FittedText FitText(ImFont* font, float size, const std::string& text, float room);

// Recolours the vertices [from, end of list) from `top` at y0 to `bottom`
// at y1, keeping each vertex's alpha: the gradient fill of the kit.
void ShadeVertical(ImDrawList* list, int from, float y0, float y1, ImU32 top, ImU32 bottom);

}  // namespace ui
