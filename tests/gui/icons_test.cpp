/*
 * Checks the icons by the vertices they add to an ImGui draw list instead of by rendered pixels.
 * Those tests run inside a Headless frame, because Drawn, and Extent on top of it, read the
 * current window's list. The SVG and triangulation tests create no context: they examine the text
 * and the indices returned, the latter against areas worked out separately here.
 */
#include "gui/icons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/imgui_shims.h"
#include "gui/widgets.h"
#include "tests/gui/headless.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

using guitest::Headless;
using guitest::Rgb;

struct NamedIcon {
  const char* name;
  ui::IconFn icon;
};

// Only icons listed here go through the colour test; the names serve its failure messages.
constexpr NamedIcon kIcons[] = {
    {"folder", ui::IconFolder},     {"extract", ui::IconExtract}, {"document", ui::IconDocument},
    {"compress", ui::IconCompress}, {"cancel", ui::IconCancel},   {"test", ui::IconTest},
    {"info", ui::IconInfo},         {"lock", ui::IconLock},       {"repair", ui::IconRepair},
    {"convert", ui::IconConvert},   {"external", ui::IconExternal}, {"globe", ui::IconGlobe},
    {"gear", ui::IconGear},
};

TEST(Icons, DrawOnlyInTheColourGivenAndNothingVisibleAtAlphaZero) {
  Headless ui;
  const ImU32 colour = IM_COL32(10, 200, 30, 255);
  ui.Frame([&] {
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (const NamedIcon& icon : kIcons) {
      const auto opaque = guitest::Drawn([&] { icon.icon(list, ImVec2(100, 100), 40, colour); });
      ASSERT_FALSE(opaque.empty()) << icon.name;
      for (const ImDrawVert& v : opaque) {
        EXPECT_EQ(Rgb(v.col), Rgb(colour)) << icon.name;
        const int alpha = int(v.col >> IM_COL32_A_SHIFT);
        EXPECT_TRUE(alpha == 255 || alpha == 0) << icon.name;  // strokes and their fringes
      }
      // An empty result passes here, as ImGui skips shapes whose colour has zero alpha. What fails
      // is an icon that puts in an alpha of its own.
      for (const ImDrawVert& v :
           guitest::Drawn([&] { icon.icon(list, ImVec2(100, 100), 40, IM_COL32(10, 200, 30, 0)); })) {
        EXPECT_EQ(v.col >> IM_COL32_A_SHIFT, 0u) << icon.name;
      }
    }
  });
}

// The extent of the vertices that `draw` adds, fringes left out.
struct Box {
  // Starts inside out, so the first visible vertex replaces all four sides. With no visible vertex
  // the box stays inverted.
  float left = 1e9f, top = 1e9f, right = -1e9f, bottom = -1e9f;
};

Box Extent(const std::function<void()>& draw) {
  Box box;
  for (const ImDrawVert& v : guitest::Drawn(draw)) {
    // Anti-aliasing fades a shape out through vertices of zero alpha beyond its edge; counting
    // them would make the box too large.
    if ((v.col >> IM_COL32_A_SHIFT) == 0) continue;
    box.left = std::min(box.left, v.pos.x);
    box.right = std::max(box.right, v.pos.x);
    box.top = std::min(box.top, v.pos.y);
    box.bottom = std::max(box.bottom, v.pos.y);
  }
  return box;
}

TEST(Icons, SnowflakeStandsOnAVerticalAxis) {
  Headless ui;
  ui.Frame([] {
    const ImVec2 c(200, 200);
    const Box box = Extent([&] { ui::Snowflake(ImGui::GetWindowDrawList(), c, 50, ui::kCyan, 2); });
    EXPECT_NEAR(box.top, c.y - 50, 1.5f);  // the first arm points straight up
    EXPECT_NEAR(box.bottom, c.y + 50, 1.5f);
    EXPECT_NEAR((box.left + box.right) / 2, c.x, 0.5f);
    // With arms 60 degrees apart and one upright, the widest tips reach 50 * cos 30 = 43.3 from
    // the centre. The limit of 44.8 thus rules out a sideways arm, which would reach 50.
    EXPECT_LT(box.right - c.x, 50 * std::sqrt(3.0f) / 2 + 1.5f);  // no arm points sideways
  });
}

// The icon file desktops show for archives: kav.ico's square, colours and
// snowflake, whose first arm points straight up from the centre and whose
// branches leave it at 45 degrees.
TEST(Icons, ProgramIconSvgIsTheIconsArtwork) {
  const std::string svg = ui::ProgramIconSvg();
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\"", 0), 0u);
  // The numbers are shares of the 256 side: a margin of 0.03 (7.68) on both sides leaves 240.64,
  // and the corner radius is 0.2 (51.2).
  EXPECT_NE(svg.find("<rect x=\"7.68\" y=\"7.68\" width=\"240.64\" height=\"240.64\" rx=\"51.2\""),
            std::string::npos);
  for (const char* colour : {"#103262", "#061834", "#5cdbf6"}) EXPECT_NE(svg.find(colour), std::string::npos);
  const std::size_t d = svg.find(" d=\"");
  ASSERT_NE(d, std::string::npos);
  const std::string path = svg.substr(d + 4, svg.find('"', d + 4) - d - 4);
  // Each stroke starts with its own M: six arms of one stem and two branches make 18.
  EXPECT_EQ(std::count(path.begin(), path.end(), 'M'), 18);
  // The arm is 0.34 * 256 = 87.04 long, so it ends at 128 - 87.04 = 40.96. Its branches leave at
  // 0.62 of that length, 53.96 from the centre, hence 74.04.
  EXPECT_EQ(path.rfind("M128.00 128.00L128.00 40.96M128.00 74.04L", 0), 0u) << path.substr(0, 80);
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  ASSERT_EQ(std::sscanf(path.c_str() + path.find("M128.00 74.04"), "M%f %fL%f %f", &x0, &y0, &x1, &y1), 4);
  // SVG's y grows downwards, so the rise is y0 - y1; a rise equal to the run means 45 degrees. The
  // tolerance allows for coordinates written with two decimals.
  EXPECT_NEAR(x1 - x0, y0 - y1, 0.02f);  // the first branch, up and to the right
  EXPECT_NEAR(std::hypot(x1 - x0, y1 - y0), 0.34f * 0.34f * 256, 0.02f);
}

TEST(Icons, IconsGrowButTheirStrokesDoNot) {
  Headless ui;
  ui.Frame([] {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const Box small = Extent([&] { ui::IconFolder(list, ImVec2(100, 100), 16, ui::kText); });
    const Box large = Extent([&] { ui::IconFolder(list, ImVec2(100, 100), 40, ui::kText); });
    // Outline width = shape width + one stroke width in both.
    const float stroke_small = (small.right - small.left) - 16;
    const float stroke_large = (large.right - large.left) - 40;
    // A stroke that scaled with the icon would be 2.5 times as wide at 40 as at 16.
    EXPECT_NEAR(stroke_small, stroke_large, 0.2f);
  });
}

TEST(Icons, FolderHeroDotsRiseAboveTheBackPanelAndNoHigher) {
  Headless ui;
  ui.Frame([] {
    const float s = 100;
    const ImVec2 c(300, 300);
    const float g = c.y - 0.29f * s;  // top of the back panel
    const Box box = Extent([&] { ui::FolderHero(ImGui::GetWindowDrawList(), c, s); });
    // The highest dot's centre is 0.34 s above the panel; its glow adds
    // 2.6 times its radius (0.3 of 0.032 s) on top.
    EXPECT_NEAR(box.top, g - 0.34f * s - 2.6f * 0.3f * 0.032f * s, 1.0f);
  });
}

// Adds up the triangles' areas without their signs, so their winding does not matter and
// overlapping triangles count twice. A sum above the polygon's area therefore shows an overlap or
// a spill.
double Area(const std::vector<ImVec2>& p, const std::vector<int>& indices) {
  double area = 0;
  for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
    const ImVec2 a = p[indices[i]], b = p[indices[i + 1]], c = p[indices[i + 2]];
    area += std::fabs((double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x)) / 2;
  }
  return area;
}

// The shoelace formula: the modulo joins the last point to the first, and fabs makes both
// orientations give the same area. Repeated points add nothing, so a list that closes itself is
// fine.
double PolygonArea(const std::vector<ImVec2>& p) {
  double twice = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const ImVec2 a = p[i], b = p[(i + 1) % p.size()];
    twice += double(a.x) * b.y - double(b.x) * a.y;
  }
  return std::fabs(twice) / 2;
}

// A point is in a triangle when it lies on the same side of all three edges. Accepting either sign
// makes this work for both windings, and zero counts a point on an edge as covered.
bool Covered(ImVec2 q, const std::vector<ImVec2>& p, const std::vector<int>& indices) {
  for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
    const ImVec2 a = p[indices[i]], b = p[indices[i + 1]], c = p[indices[i + 2]];
    const auto side = [&](ImVec2 u, ImVec2 v) { return (v.x - u.x) * (q.y - u.y) - (v.y - u.y) * (q.x - u.x); };
    const float d1 = side(a, b), d2 = side(b, c), d3 = side(c, a);
    if ((d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0)) return true;
  }
  return false;
}

TEST(ConcaveFill, CoversThePolygonExactlyAndLeavesItsNotchesOpen) {
  struct Case {
    const char* name;
    std::vector<ImVec2> polygon;
    ImVec2 notch;  // a point of the convex hull outside the polygon
  };
  // The second polygon is the first listed backwards, and the last is the L with extra points on
  // its outline, so neither winding nor redundant points may change the area filled.
  const Case cases[] = {
      // the folder's back panel: a tab at the upper left
      {"panel", {{0, 0}, {29, 0}, {40, 10.5f}, {93, 10.5f}, {93, 68}, {0, 68}}, {80, 5}},
      {"panel, other orientation", {{0, 68}, {93, 68}, {93, 10.5f}, {40, 10.5f}, {29, 0}, {0, 0}}, {80, 5}},
      {"L", {{0, 0}, {10, 0}, {10, 40}, {40, 40}, {40, 50}, {0, 50}}, {30, 20}},
      {"repeated and collinear points", {{0, 0}, {5, 0}, {5, 0}, {10, 0}, {10, 40}, {40, 40}, {40, 50}, {0, 50}, {0, 0}}, {30, 20}},
  };
  for (const Case& c : cases) {
    const std::vector<int> triangles = ui::Triangulate(c.polygon.data(), int(c.polygon.size()));
    // For the L both sums are 10 * 50 + 30 * 10 = 800; filling its convex hull would give 1400.
    EXPECT_NEAR(Area(c.polygon, triangles), PolygonArea(c.polygon), 1e-3) << c.name;
    EXPECT_FALSE(Covered(c.notch, c.polygon, triangles)) << c.name;
  }
  const ImVec2 line[] = {{0, 0}, {1, 1}};
  // Two points enclose no area, so the result has to be empty, with no indices that a caller would
  // draw.
  EXPECT_TRUE(ui::Triangulate(line, 2).empty());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
