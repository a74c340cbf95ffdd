/*
 * Paints the window's controls by hand on Dear ImGui draw lists, while invisible ImGui items, or a
 * real text input, take the mouse and keys. A clickable control places its item, reads the item's
 * state and then paints the same rectangle in one call, so a changed value shows at once. Shaded
 * fills go through GradientRect and halos through GlowRings; a button's label goes through
 * FitText, which falls back on Elide. The only state kept here is the edited field's rectangle
 * with its frame number, written by Field and read by EditedField; ImGui's own storage remembers
 * which field was being edited.
 */
#include "gui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gui/imgui_shims.h"
#include "gui/visual_order.h"

namespace ui {
namespace {

constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
// Also hides an input's own text while Field draws a shortened copy over it.
constexpr ImU32 kClear = IM_COL32(0, 0, 0, 0);
constexpr float kButtonRounding = 8;
constexpr float kButtonLabelSize = 17;
constexpr float kLabelInset = 6;  // between a button's edge and its label
constexpr float kLabelSize = 16.5;  // switches and radio buttons
constexpr float kFieldHeight = 34;

// Recurring literals of the switches and radio buttons.
constexpr ImU32 kOffInside = IM_COL32(8, 28, 56, 255);
constexpr ImU32 kOffEdge = IM_COL32(90, 140, 200, 255);
constexpr ImU32 kOffLabel = IM_COL32(190, 214, 238, 255);
constexpr ImU32 kOnInside = IM_COL32(20, 120, 230, 255);
constexpr ImU32 kOnEdge = IM_COL32(140, 215, 255, 255);

// The disabled state has its own fill but shares `edge`, drawn fainter, and takes its label colour
// from kDisabledLabel.
struct ButtonLook {
  ImU32 top, bottom, edge, label;
  ImU32 disabled_top, disabled_bottom;
};

// Indexed by the value of ButtonKind, so the rows must keep the order of its enumerators, and a
// new kind needs a row here.
constexpr ButtonLook kButtonLooks[] = {
    {IM_COL32(52, 182, 254, 255), IM_COL32(11, 141, 243, 255), IM_COL32(120, 214, 255, 255),
     IM_COL32(2, 36, 92, 255), IM_COL32(23, 81, 114, 255), IM_COL32(4, 63, 109, 255)},
    {IM_COL32(176, 62, 70, 255), IM_COL32(112, 32, 44, 255), IM_COL32(240, 120, 120, 255), kWhite,
     IM_COL32(79, 27, 31, 255), IM_COL32(50, 14, 19, 255)},
    {IM_COL32(24, 70, 120, 255), IM_COL32(14, 48, 92, 255), IM_COL32(70, 150, 230, 255), kWhite,
     IM_COL32(10, 31, 54, 255), IM_COL32(6, 21, 41, 255)},
};
constexpr ImU32 kDisabledLabel = IM_COL32(190, 205, 225, 160);

// Replaces the alpha where WithAlpha multiplies it. Nothing is clamped here, so `alpha` must be 0
// to 255.
ImU32 SetAlpha(ImU32 col, int alpha) {
  return (col & ~IM_COL32_A_MASK) | (static_cast<ImU32>(alpha) << IM_COL32_A_SHIFT);
}

// Every colour channel multiplied by `f`, truncated and capped; opaque.
ImU32 Scale(ImU32 col, float f) {
  // At 1.12 a channel of 182 becomes 203 (203.84 cut off), and 254 becomes 255 instead of
  // overflowing into the next channel.
  const auto channel = [&](int shift) {
    return static_cast<ImU32>(std::min(255.0f, float((col >> shift) & 0xFF) * f));
  };
  return IM_COL32(channel(IM_COL32_R_SHIFT), channel(IM_COL32_G_SHIFT), channel(IM_COL32_B_SHIFT),
                  255);
}

// The outer glow around a rounded rectangle: rings from `n` pixels out
// down to 1, fading with distance.
void GlowRings(ImDrawList* list, ImVec2 min, ImVec2 max, int rings, float fade, float strength,
               float rounding, ImU32 col) {
  for (int n = rings; n >= 1; --n) {
    // `fade` is one more than `rings` in the calls here, so the outermost ring is still faintly
    // there: with 9 and 10, k runs from 0.1 outside to 0.9 next to the edge, and is squared for a
    // soft falloff. The rounding grows with n to keep the corners concentric.
    const float k = 1.0f - float(n) / fade;
    const ImVec2 d{float(n), float(n)};
    list->AddRect(min - d, max + d, WithAlpha(col, strength * k * k * 0.55f), rounding + float(n),
                  0, 1.5f);
  }
}

// A rounded rectangle filled white at `alpha`, then shaded top to bottom.
void GradientRect(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, int alpha, ImU32 top,
                  ImU32 bottom) {
  // Remembers where the new vertices begin, so that the shading leaves everything drawn earlier
  // alone. It replaces the white but keeps each vertex's alpha, and with it the smooth edge.
  const int from = list->VtxBuffer.Size;
  list->AddRectFilled(min, max, SetAlpha(kWhite, alpha), rounding);
  ShadeVertical(list, from, min.y, max.y, top, bottom);
}

// The field edited in frame `g_edited_frame` and its rectangle.
ImVec4 g_edited;
// -1 equals no frame number, so EditedField returns zeros until a field has been edited.
int g_edited_frame = -1;

void SetHandWhileHovered(bool hovered) {
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

}  // namespace

// Scales the alpha `col` already has: 255 at 0.42 gives 107. The result is clamped, so a factor
// above 1 cannot spill out of the channel.
ImU32 WithAlpha(ImU32 col, float f) {
  const float a = std::trunc(float((col >> IM_COL32_A_SHIFT) & 0xFF) * f);
  return SetAlpha(col, static_cast<int>(std::clamp(a, 0.0f, 255.0f)));
}

// Shades every vertex from `from` to the end of the list, so it must be called before anything
// else is drawn there.
void ShadeVertical(ImDrawList* list, int from, float y0, float y1, ImU32 top, ImU32 bottom) {
  // A gradient of no height would divide by zero.
  if (y1 <= y0) y1 = y0 + 1;
  ImGui::ShadeVertsLinearColorGradientKeepAlpha(list, from, list->VtxBuffer.Size, ImVec2(0, y0),
                                                ImVec2(0, y1), top, bottom);
}

// Reports the click on the frame the mouse goes down, while Switch, Radio and TitleButton use
// InvisibleButton's result, which comes on release.
bool Button(const char* id, const char* label, ImVec2 pos, ImVec2 size, ButtonKind kind,
            IconFn icon, bool enabled) {
  ImGui::SetCursorScreenPos(pos);
  // Placed even when disabled; the three flags then stay false, so there is no click, no highlight
  // and no hand cursor.
  ImGui::InvisibleButton(id, size);
  bool hovered = false, pressed = false, clicked = false;
  if (enabled) {
    hovered = ImGui::IsItemHovered();
    pressed = hovered && ImGui::IsItemActive();
    clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  }
  const ButtonLook& look = kButtonLooks[static_cast<int>(kind)];
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 max = pos + size;
  ImU32 label_col = kDisabledLabel;
  if (enabled) {
    if (hovered) {
      GlowRings(list, pos, max, 9, 10, 0.7f, kButtonRounding, look.edge);
    } else {
      GlowRings(list, pos, max, 5, 6, 0.22f, kButtonRounding, look.edge);
    }
    // Brighter under the mouse, darker while held. Dragging off a held button ends `hovered` and
    // so `pressed`, which brings back the plain colours.
    const float f = hovered && !pressed ? 1.12f : pressed ? 0.82f : 1.0f;
    GradientRect(list, pos, max, kButtonRounding, 255, Scale(look.top, f), Scale(look.bottom, f));
    list->AddRect(pos, max, SetAlpha(look.edge, 204), kButtonRounding, 0, 1.0f);
    list->AddLine(ImVec2(pos.x + 8, pos.y + 1), ImVec2(max.x - 8, pos.y + 1),
                  SetAlpha(kWhite, 60), 1.0f);
    label_col = look.label;
  } else {
    GradientRect(list, pos, max, kButtonRounding, 255, look.disabled_top, look.disabled_bottom);
    list->AddRect(pos, max, SetAlpha(look.edge, 76), kButtonRounding, 0, 1.0f);
    list->AddLine(ImVec2(pos.x + 8, pos.y + 1), ImVec2(max.x - 8, pos.y + 1),
                  SetAlpha(kWhite, 20), 1.0f);
  }
  const float icon_width = icon == nullptr ? 0.0f : 26.0f;  // the icon and the gap after it
  // The room left for the label: a button 160 wide with an icon leaves 160 - 12 - 26 = 122.
  const FittedText fitted = FitText(g_semibold, kButtonLabelSize, label, size.x - 2 * kLabelInset - icon_width);
  const ImVec2 text = MeasureText(g_semibold, fitted.size, fitted.text.c_str());
  const float y = pos.y + (size.y - text.y) / 2;
  // Centres icon and label as one group. With a width of 160 and a label of 74, x0 is 30 from the
  // left edge, the icon's centre 38 and the label's start 56.
  const float x0 = pos.x + (size.x - text.x - icon_width) / 2;
  if (icon != nullptr) icon(list, ImVec2(x0 + 8, pos.y + size.y / 2), 16, label_col);
  DrawText(list, g_semibold, fitted.size, ImVec2(x0 + icon_width, y), label_col, fitted.text.c_str());
  SetHandWhileHovered(hovered);
  return clicked;
}

bool Switch(const char* id, const char* label, ImVec2 pos, bool* value, bool enabled) {
  const ImVec2 text = MeasureText(g_regular, kLabelSize, label);
  ImGui::SetCursorScreenPos(pos);
  // The item spans the label too, so a click on the words also toggles.
  const bool click = ImGui::InvisibleButton(id, ImVec2(text.x + 48, 24));
  const bool hovered = enabled && ImGui::IsItemHovered();
  const bool changed = click && enabled;
  // Flipped before the colours are chosen, so this frame already draws the new state.
  if (changed) *value = !*value;
  const bool on = *value;

  struct Look {
    ImU32 fill, edge, knob, label;
  };
  Look look;
  if (enabled) {
    look = on ? Look{kOnInside, kOnEdge, kWhite, kText}
              : hovered ? Look{kOffInside, kAccent, IM_COL32(150, 190, 230, 255), kText}
                        : Look{kOffInside, kOffEdge, IM_COL32(150, 190, 230, 255), kOffLabel};
  } else {
    look = on ? Look{IM_COL32(18, 70, 130, 255), IM_COL32(70, 120, 175, 255),
                     IM_COL32(165, 190, 215, 255), IM_COL32(120, 150, 180, 255)}
              : Look{kOffInside, IM_COL32(55, 85, 120, 255), IM_COL32(60, 92, 128, 255),
                     IM_COL32(120, 150, 180, 255)};
  }
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 track_min(pos.x, pos.y + 2), track_max(pos.x + 38, pos.y + 22);
  if (on && enabled) GlowRings(list, track_min, track_max, 6, 7, 0.9f, 10, kAccent);
  list->AddRectFilled(track_min, track_max, look.fill, 10);
  list->AddRect(track_min, track_max, look.edge, 10, 0, 1.4f);
  // The track is 38 wide and the knob's radius 6, so centres at 10 and 28 leave 4 pixels to either
  // end.
  list->AddCircleFilled(ImVec2(pos.x + (on ? 28 : 10), pos.y + 12), 6, look.knob, 20);
  DrawText(list, g_regular, kLabelSize, ImVec2(pos.x + 48, pos.y + (24 - text.y) / 2), look.label,
           label);
  SetHandWhileHovered(hovered);
  return changed;
}

// The buttons of a group share `current`, each with its own `value`. True means clicked, even when
// this one was already chosen, so it does not prove a change. A button of the group drawn earlier
// in the frame shows the new choice only in the next one.
bool Radio(const char* id, const char* label, ImVec2 pos, int value, int* current) {
  const ImVec2 text = MeasureText(g_regular, kLabelSize, label);
  ImGui::SetCursorScreenPos(pos);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(text.x + 28, 24));
  const bool hovered = ImGui::IsItemHovered();
  if (clicked) *current = value;
  const bool chosen = *current == value;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 c = pos + ImVec2(10, 12);
  ImU32 label_col;
  if (chosen) {
    GlowRings(list, c - ImVec2(9, 9), c + ImVec2(9, 9), 6, 7, 0.9f, 9, kAccent);
    list->AddCircleFilled(c, 9, kOnInside, 24);
    list->AddCircle(c, 9, kOnEdge, 24, 1.4f);
    list->AddCircleFilled(c, 3.6f, kWhite, 16);
    label_col = kText;
  } else {
    list->AddCircleFilled(c, 9, kOffInside, 24);
    list->AddCircle(c, 9, hovered ? kAccent : kOffEdge, 24, 1.4f);
    label_col = hovered ? kText : kOffLabel;
  }
  DrawText(list, g_regular, kLabelSize, pos + ImVec2(28, (24 - text.y) / 2), label_col, label);
  SetHandWhileHovered(hovered);
  return clicked;
}

// Gives the text to draw over an idle input, or an empty string when the input should show its
// own. That is so for a password, an empty buffer, a field being edited, or one that did not ask
// for shortening.
std::string FieldOverlay(const char* buffer, float width, bool password, bool elide_idle,
                         bool editing) {
  if (password || !elide_idle || buffer[0] == '\0' || editing) return std::string();
  const std::string text(buffer);
  // Shortened while still in logical order, so the name's own beginning and end survive, and only
  // then reordered for drawing. The text starts 42 in, so width - 56 leaves 14 free on the right.
  std::string shown = VisualOrder(Elide(g_regular, kLabelSize, text, width - 56));
  // Nothing was shortened or reordered, so the input can draw the text itself.
  if (shown == text) shown.clear();
  return shown;
}

// Paints the box, lays a transparent ImGui input over it and, when idle, may draw a shortened copy
// in place of the input's text. The buffer is edited in place and is never shortened; `capacity`
// is its full size, with room for the ending null.
bool Field(const char* id, char* buffer, int capacity, ImVec2 pos, float width, const char* hint,
           IconFn icon, bool* active_out, bool read_only, bool password, bool* submitted_out,
           bool elide_idle) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 max = pos + ImVec2(width, kFieldHeight);
  GradientRect(list, pos, max, 10, 255, IM_COL32(2, 33, 65, 255), IM_COL32(4, 40, 77, 255));
  if (icon != nullptr) icon(list, pos + ImVec2(21, 17), 16, WithAlpha(kCyan, 0.85f));

  ImGui::SetCursorScreenPos(pos + ImVec2(42, 0));
  PushFont(g_regular, kLabelSize);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, kClear);
  ImGui::PushStyleColor(ImGuiCol_Text, kText);
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, IM_COL32(112, 172, 218, 255));
  const float font_size = ImGui::GetFontSize();
  // Fills the frame up to kFieldHeight: a font of 16 gets 9 above and 9 below, 34 in all.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, (kFieldHeight - font_size) / 2));
  ImGui::SetNextItemWidth(width - 52);
  // Keeps "##field" and "##editing" distinct from field to field, as both names are the same in
  // all of them.
  ImGui::PushID(id);

  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID editing_key = ImGui::GetID("##editing");
  // The flag is last frame's, because the overlay must be decided before the input is drawn. On
  // the frame that activates the field the overlay is therefore still shown.
  const std::string overlay =
      FieldOverlay(buffer, width, password, elide_idle, storage->GetBool(editing_key, false));
  // Read before the text colour is made transparent below, else the overlay would vanish as well.
  const ImU32 overlay_col = ImGui::GetColorU32(ImGuiCol_Text);
  // The input still runs and takes clicks; only its letters are invisible under the overlay.
  if (!overlay.empty()) ImGui::PushStyleColor(ImGuiCol_Text, kClear);
  ImGuiInputTextFlags flags = 0;
  if (read_only) flags |= ImGuiInputTextFlags_ReadOnly;
  if (password) flags |= ImGuiInputTextFlags_Password;
  const bool changed =
      ImGui::InputTextWithHint("##field", hint, buffer, static_cast<size_t>(capacity), flags);
  if (!password) NoteText(ImGui::GetFont(), font_size, buffer);  // as typed this frame
  if (!overlay.empty()) ImGui::PopStyleColor();
  storage->SetBool(editing_key, ImGui::IsItemActive());
  // Editing also ends when the user clicks elsewhere, so the end alone does not count as
  // submitting.
  if (submitted_out != nullptr) *submitted_out = ImGui::IsItemDeactivated() && EnterPressed();
  if (!overlay.empty()) {
    NoteText(ImGui::GetFont(), font_size, overlay.c_str());
    // The same inset and padding as the input's, so the text does not jump when editing begins.
    list->AddText(ImGui::GetFont(), font_size,
                  ImVec2(pos.x + 42, pos.y + (kFieldHeight - font_size) / 2), overlay_col,
                  overlay.c_str());
  }
  ImGui::PopID();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  ImGui::PopFont();

  // Still asks about the text input: drawing into the list and popping styles place no new item.
  const bool active = ImGui::IsItemActive();
  if (active_out != nullptr) *active_out = active;
  if (active) {
    g_edited = ImVec4(pos.x, pos.y, max.x, max.y);
    g_edited_frame = ImGui::GetFrameCount();
    list->AddRect(pos, max, WithAlpha(kCyan, 0.9f), 10, 0, 1.0f);
    GlowRings(list, pos, max, 5, 6, 0.4f, 10, kCyan);
  } else {
    list->AddRect(pos, max, kFieldEdge, 10, 0, 1.0f);
  }
  return changed;
}

// Zeros when no field is active in this frame, and also when asked before the active field's Field
// call has run.
ImVec4 EditedField() { return g_edited_frame == ImGui::GetFrameCount() ? g_edited : ImVec4(); }

// `glyph` picks the drawing: 0 a dash, 1 a square or, when `maximised`, two overlapping ones, 2 a
// cross with a red hover, 3 a question mark in a circle. Any other value gets the hover background
// alone.
bool TitleButton(const char* id, ImVec2 pos, float size, int glyph, bool maximised) {
  ImGui::SetCursorScreenPos(pos);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(size, size));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 c = pos + ImVec2(size / 2, size / 2);
  const float h = 0.2f * size;
  ImU32 col = kText;
  if (hovered) {
    list->AddRectFilled(pos, pos + ImVec2(size, size),
                        glyph == 2 ? IM_COL32(200, 50, 60, 200) : IM_COL32(80, 150, 230, 70), 6);
    col = kWhite;
  }
  switch (glyph) {
    case 0:
      list->AddLine(ImVec2(c.x - h, c.y), ImVec2(c.x + h, c.y), col, 1.5f);
      break;
    case 1:
      if (!maximised) {
        list->AddRect(c - ImVec2(h, h), c + ImVec2(h, h), col, 0, 0, 1.4f);
      } else {
        // The front square sits 3 pixels down and left, and only the top and right edges of the
        // one behind are drawn. At size 40, h is 8 and the front square 13 by 13.
        list->AddRect(ImVec2(c.x - h, c.y - h + 3), ImVec2(c.x + h - 3, c.y + h), col, 0, 0, 1.4f);
        list->AddLine(ImVec2(c.x - h + 3, c.y - h), ImVec2(c.x + h, c.y - h), col, 1.4f);
        list->AddLine(ImVec2(c.x + h, c.y - h), ImVec2(c.x + h, c.y + h - 3), col, 1.4f);
      }
      break;
    case 2:
      list->AddLine(c - ImVec2(h, h), c + ImVec2(h, h), col, 1.5f);
      list->AddLine(ImVec2(c.x + h, c.y - h), ImVec2(c.x - h, c.y + h), col, 1.5f);
      break;
    case 3:
      list->AddCircle(c, 0.3f * size, col, 24, 1.4f);
      TextCentered(list, g_bold, 0.46f * size, c, col, "?");
      break;
    default:
      break;
  }
  SetHandWhileHovered(hovered);
  return clicked;
}

// Shows the tip whenever it is called; the hover test is the caller's. The window styles are
// pushed first because the tooltip window takes them up when it begins.
void Tooltip(const char* text, float wrap_width) {
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(0.04f, 0.13f, 0.26f, 0.98f));
  ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0.2f, 0.55f, 0.9f, 0.8f));
  ImGui::PushStyleColor(ImGuiCol_Text, kText);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
  ImGui::BeginTooltip();  // cannot fail in this version of the library
  PushFont(g_regular, 14.5f);
  NoteText(g_regular, 14.5f, text);
  // The wrap position counts from the window's edge, so the cursor's offset is added: after a
  // padding of 12, a `wrap_width` of 300 wraps at 312.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  ImGui::EndTooltip();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(3);
}

// Filled at alpha 225, so what lies behind shows through a little.
void Panel(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding) {
  GradientRect(list, min, max, rounding, 225, IM_COL32(10, 34, 68, 255), IM_COL32(4, 18, 40, 255));
  list->AddRect(min, max, WithAlpha(kEdge, 0.42f), rounding, 0, 1.0f);
}

// `glow` drives halo, border and top highlight together: at 0 the halo is invisible and the
// border's factor 0.35, at 1 the factor is 0.95 and the highlight's alpha 90.
void Card(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, float glow) {
  GlowRings(list, min, max, 14, 15, glow, rounding, kEdge);
  GradientRect(list, min, max, rounding, 240, IM_COL32(24, 72, 130, 255), IM_COL32(8, 30, 64, 255));
  list->AddRect(min, max, WithAlpha(kEdge, 0.35f + 0.6f * glow), rounding, 0, 1.2f);
  list->AddLine(ImVec2(min.x + rounding, min.y + 1), ImVec2(max.x - rounding, min.y + 1),
                SetAlpha(IM_COL32(160, 220, 255, 255), static_cast<int>(40 + 50 * glow)), 1.0f);
}

// `fraction` must be 0 to 1, as nothing here clamps it to the track.
void ProgressBar(ImDrawList* list, ImVec2 min, ImVec2 max, float fraction, ImU32 col) {
  const float r = (max.y - min.y) / 2;
  GradientRect(list, min, max, r, 255, IM_COL32(13, 48, 86, 255), IM_COL32(17, 58, 100, 255));
  list->AddRect(min, max, IM_COL32(24, 84, 136, 150), r, 0, 1.0f);
  // The 3 is the 1.5 inset on both sides: a bar 203 wide at 0.25 fills 50. Below 2 pixels only the
  // empty track is drawn.
  const float wf = (max.x - min.x - 3) * fraction;
  if (wf < 2) return;
  const ImVec2 fill_min(min.x + 1.5f, min.y + 1.5f), fill_max(min.x + 1.5f + wf, max.y - 1.5f);
  const float rounding = r - 1.5f;
  GlowRings(list, fill_min, fill_max, 6, 7, 0.7f, rounding, col);
  list->AddRectFilled(fill_min, fill_max, col, rounding);
  list->AddRectFilled(fill_min,
                      ImVec2(fill_max.x, fill_min.y + 0.45f * (fill_max.y - fill_min.y)),
                      SetAlpha(kWhite, 40), rounding);
}

// The opacity of the whole shape comes from `top`; the alpha of `bottom` has no effect.
void RoundGradient(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, ImU32 top,
                   ImU32 bottom) {
  GradientRect(list, min, max, rounding, static_cast<int>((top >> IM_COL32_A_SHIFT) & 0xFF), top,
               bottom);
}

// Adds a closed outline with rounded corners to the list's current path; the caller still has to
// stroke or fill it.
void RoundedPath(ImDrawList* list, const ImVec2* points, int count, float radius) {
  for (int i = 0; i < count; ++i) {
    const ImVec2 p = points[i];
    // `count` is added because -1 % count would be negative: for i = 0 of 4 points this gives 3.
    const ImVec2 q = points[(i - 1 + count) % count];
    const ImVec2 r = points[(i + 1) % count];
    const float dq = std::sqrt(ImLengthSqr(q - p));
    const float dr = std::sqrt(ImLengthSqr(r - p));
    // A point that coincides with a neighbour has no direction to round towards, and the divisions
    // below would be by zero.
    if (dq < 0.001f || dr < 0.001f) {
      list->PathLineTo(p);
      continue;
    }
    // At most half the shorter edge, so the curves at its two ends cannot overlap: edges of 10 and
    // 30 with radius 8 give 5.
    const float t = std::min(std::min(dq, dr) * 0.5f, radius);
    const ImVec2 a = p + (q - p) * (t / dq);
    const ImVec2 b = p + (r - p) * (t / dr);
    list->PathLineTo(a);
    // Control points 0.55 of the way to the corner bring a right angle close to a quarter circle.
    list->PathBezierCubicCurveTo(a + (p - a) * 0.55f, b + (p - b) * 0.55f, b);
  }
}

void TextCentered(ImDrawList* list, ImFont* font, float size, ImVec2 centre, ImU32 col,
                  const char* text) {
  const ImVec2 measured = MeasureText(font, size, text);
  DrawText(list, font, size, centre - measured * 0.5f, col, text);
}

// Shrinks before it shortens: from 17 it tries 17, 16.5 and so on down to 13, then settles at
// 12.75, where Elide cuts the text if it is still too wide.
FittedText FitText(ImFont* font, float size, const std::string& text, float room) {
  const float smallest = 0.75f * size;
  for (float s = size; s >= smallest; s -= 0.5f) {
    if (MeasureText(font, s, text.c_str()).x <= room) return {s, text};
  }
  return {smallest, Elide(font, smallest, text, room)};
}

// Cuts the middle out of `text`, searching for the largest number of characters that fits with the
// ellipsis.
std::string Elide(ImFont* font, float size, const std::string& text, float max_width) {
  const auto width = [&](const std::string& s) { return MeasureText(font, size, s.c_str()).x; };
  if (max_width >= width(text)) return text;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so cuts fall only between code
    // points.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // The end counts as a start too, so keeping nothing at the back gives an empty tail.
  starts.push_back(text.size());
  const int n = static_cast<int>(starts.size()) - 1;
  const auto candidate = [&](int k) {
    const int front = k / 2;
    // An odd count favours the end, where a file name has its extension: 5 of "abcdefgh" keeps
    // "ab" and "fgh".
    const int back = k - front;
    return text.substr(0, starts[front]) + "\xE2\x80\xA6" + text.substr(starts[n - back]);
  };
  int lo = 0, hi = n;
  while (lo < hi) {
    // Rounded up so that `lo = mid` moves on: with 3 and 4, rounding down would try 3 forever.
    const int mid = (lo + hi + 1) / 2;
    if (width(candidate(mid)) <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // When nothing fits, this is the ellipsis alone, even if that is wider than `max_width`.
  return candidate(lo);
}

}  // namespace ui
