/*
 * Builds symbols from a few stroke helpers that work in fractions of the given size. The small
 * icons go straight to lines, arcs and polylines in one colour, and some reuse another icon's
 * outline. The two hero pictures get rounded outlines as point lists from Rounded, then paint from
 * back to front, shading the vertices each shape has just added. Snowflake and ProgramIconSvg
 * share the geometry of SnowflakeStrokes, so the drawn emblem and the SVG agree. The draw list's
 * path is scratch space here: it must be empty when a new outline is started on it.
 */
#include "gui/icons.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/imgui_shims.h"
#include "gui/widgets.h"

namespace ui {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);

// Angles are in radians and, with y growing downward, turn clockwise on the screen: 0 points
// right, pi / 2 down and -pi / 2 up.
ImVec2 Polar(ImVec2 c, float r, float a) { return ImVec2(c.x + r * std::cos(a), c.y + r * std::sin(a)); }

void Line(ImDrawList* list, ImVec2 a, ImVec2 b, ImU32 col, float thickness) {
  list->AddLine(a, b, col, thickness);
}

void Closed(ImDrawList* list, const std::vector<ImVec2>& points, ImU32 col, float thickness) {
  list->AddPolyline(points.data(), static_cast<int>(points.size()), col, ImDrawFlags_Closed,
                    thickness);
}

void Open(ImDrawList* list, const std::vector<ImVec2>& points, ImU32 col, float thickness) {
  list->AddPolyline(points.data(), static_cast<int>(points.size()), col, ImDrawFlags_None,
                    thickness);
}

// PathArcTo appends to whatever the path already holds, so leftover points would be joined to the
// arc by a line. PathStroke empties the path again.
void Arc(ImDrawList* list, ImVec2 c, float r, float from, float to, int segments, ImU32 col,
         float thickness) {
  list->PathArcTo(c, r, from, to, segments);
  list->PathStroke(col, ImDrawFlags_None, thickness);
}

// The snowflake's eighteen strokes as pairs of ends: each of the six arms
// from the centre, the first straight up, and two branches at 45 degrees
// from 62% of its length.
std::vector<ImVec2> SnowflakeStrokes(ImVec2 c, float radius) {
  std::vector<ImVec2> ends;
  for (int i = 0; i < 6; ++i) {
    const float a = float(i) * kPi / 3 - kPi / 2;
    // With a radius of 100 the branches leave the arm at 62 and are 34 long; at 45 degrees they
    // end about 86 along the arm and 24 to its side. Callers read the result two points at a time,
    // so each stroke must add exactly two.
    const ImVec2 q = Polar(c, 0.62f * radius, a);
    ends.insert(ends.end(), {c, Polar(c, radius, a), q, Polar(q, 0.34f * radius, a + kPi / 4), q,
                             Polar(q, 0.34f * radius, a - kPi / 4)});
  }
  return ends;
}

// Runs clockwise from the bottom left, `s` wide and 0.8 s high, with the tab 0.12 s above the
// body. The step beside the tab makes the shape concave, so it suits a stroke but not a convex
// fill.
std::vector<ImVec2> FolderOutline(ImVec2 c, float s) {
  return {{c.x - 0.5f * s, c.y + 0.38f * s}, {c.x - 0.5f * s, c.y - 0.42f * s},
          {c.x - 0.08f * s, c.y - 0.42f * s}, {c.x + 0.02f * s, c.y - 0.3f * s},
          {c.x + 0.5f * s, c.y - 0.3f * s},  {c.x + 0.5f * s, c.y + 0.38f * s}};
}

// A downward arrow: shaft from y0 to y1 on the centre line, head strokes
// from ±0.15 s beside it at cy + 0.1 s.
void DownArrow(ImDrawList* list, ImVec2 c, float s, float y0, float y1, ImU32 col) {
  // The head's outer ends do not move with y1, so y1 has to lie below c.y + 0.1 s for the arrow to
  // point down. At s = 20 they are at +2, and IconExtract's tip is at +5.2.
  const ImVec2 tip(c.x, y1);
  Line(list, ImVec2(c.x, y0), tip, col, 1.5f);
  Line(list, ImVec2(c.x - 0.15f * s, c.y + 0.1f * s), tip, col, 1.5f);
  Line(list, ImVec2(c.x + 0.15f * s, c.y + 0.1f * s), tip, col, 1.5f);
}

// The closed outline through `corners` with rounded corners, as points.
std::vector<ImVec2> Rounded(ImDrawList* list, const std::vector<ImVec2>& corners, float radius) {
  // The list's path is borrowed to compute the points and nothing is drawn. Clearing it first
  // drops any unfinished path; clearing it after the copy keeps these points out of the next
  // stroke.
  list->PathClear();
  RoundedPath(list, corners.data(), static_cast<int>(corners.size()), radius);
  std::vector<ImVec2> outline(list->_Path.begin(), list->_Path.end());
  list->PathClear();
  return outline;
}

// The illustrations' gradients run from the top to the bottom of the
// shape's own points.
void ShadeShape(ImDrawList* list, int from, const std::vector<ImVec2>& shape, ImU32 top,
                ImU32 bottom) {
  // `shape` must hold at least one point, because front() is read before the loop.
  float y0 = shape.front().y, y1 = shape.front().y;
  for (const ImVec2& p : shape) {
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  ShadeVertical(list, from, y0, y1, top, bottom);
}

void FillConvexShaded(ImDrawList* list, const std::vector<ImVec2>& shape, int alpha, ImU32 top,
                      ImU32 bottom) {
  // The vertex count is taken just before drawing, so that `from` marks the first vertex of this
  // shape and the shading leaves out what was drawn earlier. The points must be convex and in
  // clockwise order for the anti-aliased fill.
  const int from = list->VtxBuffer.Size;
  list->AddConvexPolyFilled(shape.data(), static_cast<int>(shape.size()),
                            IM_COL32(255, 255, 255, alpha));
  ShadeShape(list, from, shape, top, bottom);
}

void StrokeShaded(ImDrawList* list, const std::vector<ImVec2>& shape, float thickness, ImU32 top,
                  ImU32 bottom) {
  // As in the fill, `from` must be read before the stroke adds its vertices. White is only a base
  // for the gradient that follows.
  const int from = list->VtxBuffer.Size;
  Closed(list, shape, kWhite, thickness);
  ShadeShape(list, from, shape, top, bottom);
}

}  // namespace

void IconFolder(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  Closed(list, FolderOutline(c, s), col, 1.5f);
}

void IconExtract(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  IconFolder(list, c, s, col);
  DownArrow(list, c, s, c.y - 0.12f * s, c.y + 0.26f * s, col);
}

void IconDocument(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  const float left = c.x - 0.36f * s, right = c.x + 0.36f * s;
  const float top = c.y - 0.5f * s, bottom = c.y + 0.5f * s, fold = 0.26f * s;
  // The outline cuts off the top-right corner, and the open stroke below adds the two inner edges
  // of the fold; together they make the turned-down triangle.
  Closed(list, {{left, top}, {right - fold, top}, {right, top + fold}, {right, bottom}, {left, bottom}},
         col, 1.5f);
  Open(list, {{right - fold, top}, {right - fold, top + fold}, {right, top + fold}}, col, 1.5f);
}

void IconCompress(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  IconDocument(list, c, s, col);
  DownArrow(list, c, s, c.y - 0.3f * s, c.y + 0.3f * s, col);
}

void IconCancel(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  const float d = 0.28f * s;
  Line(list, ImVec2(c.x - d, c.y - d), ImVec2(c.x + d, c.y + d), col, 1.8f);
  Line(list, ImVec2(c.x + d, c.y - d), ImVec2(c.x - d, c.y + d), col, 1.8f);
}

void IconTest(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  list->AddCircle(c, 0.46f * s, col, 28, 1.5f);
  Open(list,
       {{c.x - 0.22f * s, c.y + 0.02f * s}, {c.x - 0.06f * s, c.y + 0.18f * s},
        {c.x + 0.24f * s, c.y - 0.16f * s}},
       col, 1.8f);
}

void IconInfo(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  list->AddCircle(c, 0.46f * s, col, 28, 1.5f);
  list->AddCircleFilled(ImVec2(c.x, c.y - 0.23f * s), 0.075f * s, col, 12);
  // The odd factors are fractions of the ring's radius of 0.46 s: the stem runs from 0.16 of it
  // above the centre to 0.56 below, and the dot sits at half of it above.
  Line(list, ImVec2(c.x, c.y - 0.0736f * s), ImVec2(c.x, c.y + 0.2576f * s), col, 1.8f);
}

void IconLock(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  list->AddRect(ImVec2(c.x - 0.36f * s, c.y - 0.05f * s), ImVec2(c.x + 0.36f * s, c.y + 0.45f * s),
                col, 2.5f, 0, 1.5f);
  // From pi to 2 pi is the upper half circle. Its centre is 0.07 s above the body's top edge, a
  // gap that the two short legs bridge.
  const ImVec2 hinge(c.x, c.y - 0.12f * s);
  const float r = 0.22f * s;
  Arc(list, hinge, r, kPi, 2 * kPi, 12, col, 1.5f);
  Line(list, ImVec2(c.x - r, hinge.y), ImVec2(c.x - r, c.y - 0.05f * s), col, 1.5f);
  Line(list, ImVec2(c.x + r, hinge.y), ImVec2(c.x + r, c.y - 0.05f * s), col, 1.5f);
  list->AddCircleFilled(ImVec2(c.x, c.y + 0.18f * s), 0.06f * s, col, 8);
}

void IconRepair(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  const ImVec2 ring(c.x + 0.16f * s, c.y - 0.16f * s);
  const float r = 0.22f * s;
  // The arc runs from 9 to 261 degrees, leaving a gap of 108 degrees that faces the upper right.
  // The handle starts at 135 degrees, the middle of the arc and exactly opposite the gap.
  Arc(list, ring, r, 0.15708f, 4.5553f, 18, col, 1.6f);
  Line(list, ring + ImVec2(-0.7071f * r, 0.7071f * r), ImVec2(c.x - 0.4f * s, c.y + 0.4f * s), col,
       2.4f);
}

void IconConvert(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  const float r = 0.38f * s;
  // The arcs run from 207 to 342 and from 27 to 162 degrees: 135 degrees each, the second being
  // the first turned by half a circle, with gaps of 45 between them.
  const float arcs[2][2] = {{3.6128f, 5.9690f}, {0.4712f, 2.8274f}};
  for (const auto& arc : arcs) {
    Arc(list, c, r, arc[0], arc[1], 14, col, 1.6f);
    const float a = arc[1];
    const ImVec2 tip = Polar(c, r, a);
    // `back` is the tangent against the arc's direction and `out` points away from the centre.
    // Adding and subtracting 0.8 of `out` spreads the two head strokes to either side of the arc,
    // each about 0.2 s long.
    const ImVec2 back(std::sin(a), -std::cos(a)), out(std::cos(a), std::sin(a));
    Line(list, tip, tip + (back + out * 0.8f) * (0.16f * s), col, 1.6f);
    Line(list, tip, tip + (back - out * 0.8f) * (0.16f * s), col, 1.6f);
  }
}

void IconExternal(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  Open(list,
       {{c.x + 0.05f * s, c.y - 0.4f * s}, {c.x - 0.42f * s, c.y - 0.4f * s},
        {c.x - 0.42f * s, c.y + 0.4f * s}, {c.x + 0.42f * s, c.y + 0.4f * s},
        {c.x + 0.42f * s, c.y + 0.05f * s}},
       col, 1.5f);
  const ImVec2 corner(c.x + 0.42f * s, c.y - 0.42f * s);
  Line(list, ImVec2(c.x - 0.08f * s, c.y + 0.08f * s), corner, col, 1.5f);
  Line(list, ImVec2(c.x + 0.12f * s, c.y - 0.42f * s), corner, col, 1.5f);
  Line(list, ImVec2(c.x + 0.42f * s, c.y - 0.12f * s), corner, col, 1.5f);
}

void IconGlobe(ImDrawList* list, ImVec2 c, float s, ImU32 col) {
  const float r = 0.46f * s;
  list->AddCircle(c, r, col, 28, 1.5f);
  Line(list, ImVec2(c.x - r, c.y), ImVec2(c.x + r, c.y), col, 1.5f);
  std::vector<ImVec2> meridian;
  // Seventeen points for sixteen steps: the last one comes back to the first, which closes the
  // ellipse although Open does not join its ends.
  for (int i = 0; i <= 16; ++i) {
    const float a = float(i) * 2 * kPi / 16;
    meridian.emplace_back(c.x + 0.45f * r * std::cos(a), c.y + r * std::sin(a));
  }
  Open(list, meridian, col, 1.5f);
}

void IconGear(ImDrawList* list, ImVec2 c, float s, ImU32 col) { Gear(list, c, 0.46f * s, col, 1.4f); }

void Gear(ImDrawList* list, ImVec2 c, float radius, ImU32 col, float thickness) {
  std::vector<ImVec2> corners;
  for (int j = 0; j < 8; ++j) {
    // Each tooth is centred on e, with its foot at ±0.28 and its tip at ±0.19 radians. The fifth
    // corner lies halfway to the next tooth, so the valley follows the inner circle instead of one
    // straight chord. The angles must keep rising, or the outline would cross itself.
    const float e = float(j) * kPi / 4;
    corners.push_back(Polar(c, 0.76f * radius, e - 0.28f));
    corners.push_back(Polar(c, radius, e - 0.19f));
    corners.push_back(Polar(c, radius, e + 0.19f));
    corners.push_back(Polar(c, 0.76f * radius, e + 0.28f));
    corners.push_back(Polar(c, 0.76f * radius, e + kPi / 8));
  }
  list->PathClear();
  RoundedPath(list, corners.data(), static_cast<int>(corners.size()), 0.14f * radius);
  list->PathStroke(col, ImDrawFlags_Closed, thickness);
  list->AddCircle(c, 0.34f * radius, col, 24, thickness);
}

void Snowflake(ImDrawList* list, ImVec2 c, float radius, ImU32 col, float thickness) {
  const std::vector<ImVec2> strokes = SnowflakeStrokes(c, radius);
  for (std::size_t i = 0; i < strokes.size(); i += 2) Line(list, strokes[i], strokes[i + 1], col, thickness);
  for (int i = 0; i < 6; ++i) {
    // A dot on each arm near its tip, 1.2 times as wide as the stroke. ProgramIconSvg leaves these
    // dots out.
    list->AddCircleFilled(Polar(c, 0.88f * radius, float(i) * kPi / 3 - kPi / 2), 0.6f * thickness, col, 8);
  }
}

std::string ProgramIconSvg() {
  // kav_icon.py's artwork: the square 3% in from the edges with corners of
  // a fifth of the side, its fill running down the whole height, strokes
  // 9% of the side wide with round ends.
  const std::vector<ImVec2> strokes = SnowflakeStrokes(ImVec2(128, 128), 0.34f * 256);
  std::string path;
  char segment[96];
  for (std::size_t i = 0; i < strokes.size(); i += 2) {
    // Each stroke begins with its own M, so the segments need no separator and are not linked to
    // each other. The first one reads M128.00 128.00L128.00 40.96, as the arm is 87.04 long.
    // Coordinates stay between 0 and 256, so a segment takes at most 28 characters of the buffer.
    std::snprintf(segment, sizeof segment, "M%.2f %.2fL%.2f %.2f", strokes[i].x, strokes[i].y, strokes[i + 1].x,
                  strokes[i + 1].y);
    path += segment;
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n"
         "  <linearGradient id=\"back\" gradientUnits=\"userSpaceOnUse\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"256\">\n"
         "    <stop offset=\"0\" stop-color=\"#103262\"/>\n"
         "    <stop offset=\"1\" stop-color=\"#061834\"/>\n"
         "  </linearGradient>\n"
         "  <rect x=\"7.68\" y=\"7.68\" width=\"240.64\" height=\"240.64\" rx=\"51.2\" fill=\"url(#back)\"/>\n"
         "  <path d=\"" + path + "\" stroke=\"#5cdbf6\" stroke-width=\"23.04\" stroke-linecap=\"round\" fill=\"none\"/>\n"
         "</svg>\n";
}

void ArchiveHero(ImDrawList* list, ImVec2 c, float s) {
  const float left = c.x - 0.4f * s, right = c.x + 0.4f * s;
  const float top = c.y - 0.5f * s, bottom = c.y + 0.5f * s, f = 0.27f * s;
  // Cutting the corner for the fold leaves the page convex, which FillConvexShaded relies on.
  const std::vector<ImVec2> page = Rounded(
      list, {{left, top}, {right - f, top}, {right, top + f}, {right, bottom}, {left, bottom}},
      0.1f * s);
  FillConvexShaded(list, page, 60, IM_COL32(120, 200, 255, 255), IM_COL32(40, 110, 200, 255));
  // A soft glow: the three faint strokes overlap most near the edge, so it is strongest there and
  // fades outward. The sharp outline has to come after them to stay crisp.
  for (float thickness : {10.0f, 7.5f, 5.0f}) Closed(list, page, IM_COL32(110, 205, 255, 26), thickness);
  StrokeShaded(list, page, 3.4f, IM_COL32(176, 240, 252, 255), IM_COL32(112, 206, 250, 255));

  // The fold's crease: down, a rounded corner, then across to the edge.
  const ImVec2 corner(right - f, top + f);
  // The bend starts and ends 0.34 f from the corner, and its control points lie 45% of the way
  // towards it. The Bezier call starts at the path's last point, so `a` must be added before it.
  const ImVec2 a(right - f, top + f - 0.34f * f), b(right - f + 0.34f * f, top + f);
  list->PathLineTo(ImVec2(right - f, top));
  list->PathLineTo(a);
  list->PathBezierCubicCurveTo(a + (corner - a) * 0.45f, b + (corner - b) * 0.45f, b);
  list->PathLineTo(ImVec2(right, top + f));
  list->PathStroke(IM_COL32(150, 224, 252, 255), ImDrawFlags_None, 3.0f);

  const ImU32 light = IM_COL32(176, 236, 255, 255);
  Gear(list, ImVec2(c.x - 0.136f * s, c.y - 0.22f * s), 0.2f * s, light, 2.8f);
  // Five bars of 0.044 s at steps of 0.07 s, alternately solid and paler, in the strip right of
  // the gear.
  for (int m = 0; m < 5; ++m) {
    const float y = c.y - 0.17f * s + 0.07f * s * float(m);
    list->AddRectFilled(ImVec2(c.x + 0.2f * s, y), ImVec2(c.x + 0.33f * s, y + 0.044f * s),
                        m % 2 == 0 ? light : IM_COL32(176, 236, 255, 150), 1.8f);
  }
  TextCentered(list, g_bold, 0.22f * s, ImVec2(c.x + 0.016f * s, c.y + 0.33f * s),
               IM_COL32(190, 236, 255, 255), ".kav");
}

void FolderHero(ImDrawList* list, ImVec2 c, float s) {
  // `o` is the left edge and `g` the top of the back panel. The picture reaches from 0.63 s above
  // `c`, where the middle trail ends, to the folder's bottom 0.39 s below it.
  const float o = c.x - 0.55f * s, g = c.y - 0.29f * s;
  // The shadow is ten nearly clear rectangles, each a pixel larger at the sides and bottom than
  // the last. Where all ten overlap they add up to about 24% opacity, thinning out step by step
  // towards the rim.
  for (int k = 0; k < 10; ++k) {
    list->AddRectFilled(ImVec2(o + 0.08f * s - float(k), g + 0.66f * s - 0.3f * float(k)),
                        ImVec2(o + 1.05f * s + float(k), g + 0.72f * s + float(k)),
                        IM_COL32(0, 8, 26, 7), 7 + float(k));
  }

  // The back panel has a tab at its upper left, so it is concave.
  const std::vector<ImVec2> back =
      Rounded(list,
              {{o, g}, {o + 0.29f * s, g}, {o + 0.4f * s, g + 0.105f * s},
               {o + 0.93f * s, g + 0.105f * s}, {o + 0.93f * s, g + 0.68f * s}, {o, g + 0.68f * s}},
              0.055f * s);
  // FillConvexShaded cannot fill this outline, so its steps are repeated here with the concave
  // fill. Rounded has left the path empty, so it holds just these points.
  const int from = list->VtxBuffer.Size;
  for (const ImVec2& p : back) list->PathLineTo(p);
  PathFillConcave(list, kWhite);
  ShadeShape(list, from, back, IM_COL32(108, 116, 132, 255), IM_COL32(40, 66, 94, 255));
  Closed(list, back, IM_COL32(250, 214, 170, 22), 7.0f);
  StrokeShaded(list, back, 2.6f, IM_COL32(248, 228, 204, 255), IM_COL32(240, 204, 168, 255));

  const std::vector<ImVec2> flap =
      Rounded(list,
              {{o + 0.05f * s, g + 0.68f * s}, {o + 0.26f * s, g + 0.25f * s},
               {o + 1.115f * s, g + 0.25f * s}, {o + 1.06f * s, g + 0.68f * s}},
              0.07f * s);
  for (float thickness : {11.0f, 8.0f, 5.0f}) Closed(list, flap, IM_COL32(255, 196, 140, 16), thickness);
  // The flap is opaque and covers the back panel from 0.25 s below its top, so the trails and the
  // panel's upper band are what shows above it.
  FillConvexShaded(list, flap, 255, IM_COL32(238, 202, 172, 255), IM_COL32(196, 154, 124, 255));
  const std::vector<ImVec2> highlight =
      Rounded(list,
              {{o + 0.55f * s, g + 0.25f * s}, {o + 1.115f * s, g + 0.25f * s},
               {o + 1.06f * s, g + 0.68f * s}, {o + 0.8f * s, g + 0.68f * s}},
              0.07f * s);
  // A pale sheen over the flap's right part. It comes before the flap's outline so that it does
  // not tint that line.
  FillConvexShaded(list, highlight, 96, IM_COL32(255, 238, 220, 255), IM_COL32(255, 214, 178, 255));
  StrokeShaded(list, flap, 2.8f, IM_COL32(253, 233, 210, 255), IM_COL32(241, 192, 146, 255));

  struct Trail {
    float base, amplitude, height, phase, r0;
  };
  const Trail trails[] = {{c.x - 0.145f * s, 0.03f * s, 0.24f * s, 0.0f, 0.03f * s},
                          {c.x + 0.005f * s, 0.032f * s, 0.33f * s, 3.14f, 0.032f * s},
                          {c.x + 0.16f * s, 0.03f * s, 0.24f * s, 0.6f, 0.03f * s}};
  for (const Trail& trail : trails) {
    // All the halos of a trail are drawn before its dots; in a single pass each halo would veil
    // the dots already placed beside it.
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 0; k <= 30; ++k) {
        const float t = float(k) / 30;
        // `t` runs from 0 at the folder to 1 at the top, while the sideways swing goes through 1.1
        // waves. At s = 78 the outer trails rise about 0.6 pixels per dot, so the dots merge into
        // a ribbon.
        const ImVec2 centre(trail.base + trail.amplitude * std::sin(1.1f * 2 * kPi * t + trail.phase),
                            g - 0.01f * s - trail.height * t);
        // sin(pi) comes out a hair below zero in float.
        const float r =
            (0.3f + 0.7f * std::pow(std::max(0.0f, std::sin(kPi * t)), 0.7f)) * trail.r0;
        if (pass == 0) {
          list->AddCircleFilled(centre, r * 2.6f, IM_COL32(255, 245, 232, 7), 14);
        } else {
          list->AddCircleFilled(centre, r, IM_COL32(250, 247, 240, 238), 10);
        }
      }
    }
  }
}

}  // namespace ui
