/*
 * Drives the widgets through simulated ImGui frames and checks what they return, which state they
 * change and what they draw. Each test owns one Headless, so nothing carries over between tests,
 * but the mouse position and ImGui's state do carry over between the frames of one test. Clicks go
 * through PressAndRelease, which runs the widget once per frame. Drawing is checked by running a
 * widget under guitest::Drawn inside a frame and looking at the vertices it hands back, by colour,
 * position or number.
 */
#include "gui/widgets.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "gui/icons.h"
#include "gui/imgui_shims.h"
#include "tests/gui/headless.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

using guitest::Headless;
using guitest::Rgb;

// The widgets are placed with their top left corner at kAt, so kInside is 10 px into each of them.
// kOutside lies to the right of even the 300 px wide field, which ends at x 400.
const ImVec2 kAt(100, 100);
const ImVec2 kInside(110, 110);
const ImVec2 kOutside(600, 400);

// Press and release the left button over the widget: what it returned on
// the press frame and on the release frame.
struct Clicks {
  bool press = false;
  bool release = false;
};

// Runs four frames: two with the mouse resting on the widget, so that it is already hovered when
// the button goes down, then the press and the release. The mouse stays at `at` afterwards, so the
// caller's next frame still hovers the widget.
Clicks PressAndRelease(Headless& ui, const std::function<bool()>& widget, ImVec2 at = kInside) {
  Clicks clicks;
  ui.Mouse(at);
  ui.Frame([&] { widget(); });
  ui.Frame([&] { widget(); });
  ui.Mouse(at, true);
  ui.Frame([&] { clicks.press = widget(); });
  ui.Mouse(at, false);
  ui.Frame([&] { clicks.release = widget(); });
  return clicks;
}

TEST(Widgets, ButtonsFireOnThePressTheOthersOnTheRelease) {
  Headless ui;
  bool on = false;
  // Starts on another option than the 0 the radio button stands for, so the click has something to
  // change.
  int current = 1;
  struct Case {
    const char* name;
    std::function<bool()> widget;
    bool on_press;
  };
  const Case cases[] = {
      {"button", [] { return ui::Button("##b", "Go", kAt, ImVec2(120, 40), ui::ButtonKind::Primary, nullptr, true); }, true},
      {"switch", [&] { return ui::Switch("##s", "S", kAt, &on, true); }, false},
      {"radio", [&] { return ui::Radio("##r", "R", kAt, 0, &current); }, false},
      {"title button", [] { return ui::TitleButton("##t", kAt, 34, 2, false); }, false},
  };
  for (const Case& c : cases) {
    const Clicks clicks = PressAndRelease(ui, c.widget);
    EXPECT_EQ(clicks.press, c.on_press) << c.name;
    // The two frames must give opposite answers: a widget reporting on both, or on neither, fails
    // one of the checks.
    EXPECT_EQ(clicks.release, !c.on_press) << c.name;
  }
  // One click has to flip the value exactly once, though the switch ran in four frames; a second
  // flip would bring back false.
  EXPECT_TRUE(on);
  EXPECT_EQ(current, 0);
}

TEST(Widgets, DisabledControlsNeverFireGlowOrShowTheHand) {
  Headless ui;
  const ImU32 edge = IM_COL32(120, 214, 255, 255);  // the primary kind's edge
  const auto button = [](bool enabled) {
    return ui::Button("##b", "Go", kAt, ImVec2(120, 40), ui::ButtonKind::Primary, nullptr, enabled);
  };
  for (const bool enabled : {true, false}) {
    const Clicks clicks = PressAndRelease(ui, [&] { return button(enabled); });
    EXPECT_EQ(clicks.press, enabled);
    std::set<int> edge_alphas;
    // A fifth frame with the mouse still over the button, so the enabled one is drawn hovered.
    ui.Frame([&] {
      for (const ImDrawVert& v : guitest::Drawn([&] { button(enabled); })) {
        // The edge is drawn in several alphas, so colours are matched without alpha and the alphas
        // collected. ImU32 is unsigned, so the shift leaves just the alpha byte, 0 to 255.
        if (Rgb(v.col) == Rgb(edge)) edge_alphas.insert(int(v.col >> IM_COL32_A_SHIFT));
      }
    });
    edge_alphas.erase(0);  // anti-aliasing fringes
    if (enabled) {
      EXPECT_GT(edge_alphas.size(), 1u);  // the edge (204) and its glow rings
      EXPECT_TRUE(edge_alphas.count(204));
    } else {
      // Comparing the whole set makes any glow ring of another alpha fail, not only a wrong edge.
      EXPECT_EQ(edge_alphas, std::set<int>{76});  // the edge only
    }
    // ImGui goes back to the arrow at the start of a frame, so this reads what the last frame
    // asked for. The disabled round comes second and must not keep the hand of the first.
    EXPECT_EQ(ImGui::GetMouseCursor(), enabled ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_Arrow);
  }

  bool value = true;
  const Clicks clicks = PressAndRelease(ui, [&] { return ui::Switch("##s", "S", kAt, &value, false); });
  EXPECT_FALSE(clicks.press || clicks.release);
  EXPECT_TRUE(value);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);
}

TEST(Widgets, ChosenRadioClickedAgainReportsAndStays) {
  Headless ui;
  int current = 3;
  const Clicks clicks = PressAndRelease(ui, [&] { return ui::Radio("##r", "R", kAt, 3, &current); });
  EXPECT_TRUE(clicks.release);
  EXPECT_EQ(current, 3);
}

TEST(Widgets, ButtonLabelIsCentredEvenWhenWiderThanTheButton) {
  Headless ui;
  const ImU32 label = IM_COL32(2, 36, 92, 255);  // the primary kind's label
  for (const float width : {200.0f, 24.0f}) {
    // The extremes start crossed over, so if no vertex has the label's colour, left stays above
    // right and the assertion below fails.
    float left = 1e9f, right = -1e9f;
    ui.Frame([&] {
      for (const ImDrawVert& v : guitest::Drawn([&] {
             ui::Button("##b", "A long label", kAt, ImVec2(width, 40), ui::ButtonKind::Primary, nullptr, true);
           })) {
        if (v.col == label) {
          left = std::min(left, v.pos.x);
          right = std::max(right, v.pos.x);
        }
      }
    });
    ASSERT_LT(left, right);
    // The button's middle is x 200 for the wide one and 112 for the narrow one. The tolerance
    // allows for glyphs not filling their advance evenly on both sides.
    EXPECT_NEAR((left + right) / 2, kAt.x + width / 2, 1.5f) << width;
  }
}

// A label too wide for its button is drawn smaller, and shortened when
// even that is too wide, so that no glyph reaches past the button's edges;
// one that fits is drawn as it is.
TEST(Widgets, ButtonLabelStaysInsideTheButton) {
  Headless ui;
  const ImU32 label = IM_COL32(2, 36, 92, 255);  // the primary kind's label
  struct Case {
    const char* label;
    float width;
    bool icon;
    bool whole;  // every character is drawn
  };
  const Case cases[] = {
      {"Go", 120, false, true},
      {"Browse...", 104, true, true},
      {"Browse...", 84, true, false},
      {"Large after next sign-in", 80, false, false},
      {"Cancelling...", 24, false, false},
  };
  for (const Case& c : cases) {
    float left = 1e9f, right = -1e9f;
    ui.Frame([&] {
      for (const ImDrawVert& v : guitest::Drawn([&] {
             ui::Button("##b", c.label, kAt, ImVec2(c.width, 40), ui::ButtonKind::Primary,
                        c.icon ? ui::IconFolder : nullptr, true);
           })) {
        if (v.col == label) {
          left = std::min(left, v.pos.x);
          right = std::max(right, v.pos.x);
        }
      }
      // The room for the text is the width less 12, and less another 26 beside an icon: 104 leaves
      // 66, where "Browse..." stays whole, and 84 leaves 46, where it is shortened.
      const ui::FittedText fitted =
          ui::FitText(ui::g_semibold, 17, c.label, c.width - 12 - (c.icon ? 26 : 0));
      EXPECT_EQ(fitted.text == c.label, c.whole) << c.label << " " << c.width << " " << fitted.text << " " << fitted.size;
      // Only "Go" must keep the full size; a label that is whole may still have been drawn
      // smaller.
      if (std::string(c.label) == "Go") EXPECT_EQ(fitted.size, 17);
    });
    ASSERT_LT(left, right) << c.label;
    // Clear of the edge line and its antialiased pixel.
    EXPECT_GE(left, kAt.x + 2) << c.label << " " << c.width;
    // For the 104 px button the label has to lie between x 102 and 202.
    EXPECT_LE(right, kAt.x + c.width - 2) << c.label << " " << c.width;
  }
}

TEST(Widgets, FieldShowsTheOverlayOnlyWhenIdleAndTooLongOrRightToLeft) {
  Headless ui;
  const std::string long_text(120, 'x');
  struct Case {
    std::string text;
    bool password, elide_idle, editing;
    bool overlay;
  };
  const Case cases[] = {
      {long_text, false, true, false, true},
      {long_text, true, true, false, false},   // passwords never
      {long_text, false, false, false, false}, // not asked for
      {long_text, false, true, true, false},   // being edited
      {"short", false, true, false, false},    // fits
      {"/home/שלום.txt", false, true, false, true},   // fits, read from the right
      {"/home/שלום.txt", false, true, true, false},   // being edited: as typed
      {"", false, true, false, false},
  };
  ui.Frame([&] {
    for (const Case& c : cases) {
      const std::string overlay = ui::FieldOverlay(c.text.c_str(), 300, c.password, c.elide_idle, c.editing);
      EXPECT_EQ(!overlay.empty(), c.overlay) << c.text.size() << c.password << c.elide_idle << c.editing;
      // Two kinds of text get an overlay: the long one must contain an ellipsis and fit in 300 -
      // 56 = 244 px, the other must come out in drawing order with nothing cut.
      if (c.overlay && c.text == long_text) {
        EXPECT_NE(overlay.find("\xE2\x80\xA6"), std::string::npos);
        EXPECT_LE(ui::MeasureText(ui::g_regular, 16.5f, overlay.c_str()).x, 300 - 56);
      } else if (c.overlay) {
        EXPECT_EQ(overlay, "/home/םולש.txt");
      }
    }
  });
}

TEST(Widgets, FieldSubmitsOnlyWhenEnterEndsTheEditing) {
  Headless ui;
  char buffer[64] = "text";
  bool submitted = false, active = false;
  // Hands back the flag and not Field's own result. The flag outlives the frame, so Field has to
  // write false as well as true, or the frame after Enter would still read as submitted.
  const auto field = [&] {
    ui::Field("##f", buffer, sizeof buffer, kAt, 300, "", nullptr, &active, false, false, &submitted, true);
    return submitted;
  };
  for (const bool by_enter : {true, false}) {
    PressAndRelease(ui, field, kAt + ImVec2(100, 17));  // click into the text
    ui.Frame([&] { field(); });
    ASSERT_TRUE(active);
    // Holds two answers: the frame in which the editing ends and the one after it. Enter gives
    // true then false, a click elsewhere false twice. Both leave the field inactive, which the
    // second round needs to start from.
    std::vector<bool> seen;
    if (by_enter) {
      ui.Enter(true);
      ui.Frame([&] { seen.push_back(field()); });
      ui.Enter(false);
    } else {
      ui.Mouse(kOutside, true);
      ui.Frame([&] { seen.push_back(field()); });
      ui.Mouse(kOutside, false);
    }
    ui.Frame([&] { seen.push_back(field()); });
    EXPECT_FALSE(active);
    EXPECT_EQ(seen, (std::vector<bool>{by_enter, false})) << by_enter;
  }
}

TEST(Elide, KeepsHalfFromEachEndAroundTheEllipsis) {
  Headless ui;
  ui.Frame([] {
    const float cell = ui::MeasureText(ui::g_mono, 14, "a").x;
    // The widths below are counted in cells, which works only while the ellipsis is exactly as
    // wide as a letter in this font.
    ASSERT_EQ(ui::MeasureText(ui::g_mono, 14, "\xE2\x80\xA6").x, cell);
    struct Case {
      std::string text;
      float cells;
      std::string elided;
    };
    // The ellipsis takes one cell and the rest is split, the odd one going to the end: 7 cells
    // leave 6, three each side; 6 leave 5, two in front and three behind. With less than one cell
    // the ellipsis is returned all the same.
    const Case cases[] = {
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghij", 7, "abc\xE2\x80\xA6hij"},
        {"abcdefghij", 6, "ab\xE2\x80\xA6hij"},
        {"abcdefghij", 1, "\xE2\x80\xA6"},
        {"abcdefghij", 0.5f, "\xE2\x80\xA6"},  // not even the ellipsis fits
        // two-byte characters: whole characters only
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4,
         "\xC3\xA9\xE2\x80\xA6\xC3\xA9\xC3\xA9"},
    };
    for (const Case& c : cases) {
      // The quarter pixel keeps rounding in the measured widths from costing a character that just
      // fits.
      EXPECT_EQ(ui::Elide(ui::g_mono, 14, c.text, cell * c.cells + 0.25f), c.elided) << c.text << " " << c.cells;
    }
  });
}

TEST(Widgets, ProgressBarDrawsTheTrackAloneBelowTwoPixelsOfFill) {
  Headless ui;
  // The number of vertices stands for the picture: the same number as at fraction 0 means no fill
  // was added, not even a sliver.
  const auto vertices = [&](float fraction) {
    std::size_t n = 0;
    ui.Frame([&] {
      n = guitest::Drawn([&] {
            ui::ProgressBar(ImGui::GetWindowDrawList(), kAt, kAt + ImVec2(203, 14), fraction, ui::kGreen);
          }).size();
    });
    return n;
  };
  const std::size_t track = vertices(0);
  EXPECT_EQ(vertices(1.9f / 200), track);
  EXPECT_GT(vertices(2.1f / 200), track);
  EXPECT_GT(vertices(1), track);
}

TEST(Widgets, RoundedPathLeavesRepeatedPointsUnrounded) {
  Headless ui;
  ui.Frame([] {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // The corner at (10, 0) comes twice, so the edge between the two points has no length and
    // gives no direction to round along.
    const ImVec2 repeated[] = {{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}};
    list->PathClear();
    ui::RoundedPath(list, square, 4, 2);
    for (const ImVec2& p : list->_Path) EXPECT_FALSE(p.x == 10 && p.y == 0);  // rounded off
    list->PathClear();
    ui::RoundedPath(list, repeated, 5, 2);
    int exact = 0;
    // Adds 1 for each point exactly on the corner, as && binds tighter than +=. Exact comparison
    // fits here: an unrounded point must keep its input coordinates, and both copies must remain.
    for (const ImVec2& p : list->_Path) exact += p.x == 10 && p.y == 0;
    EXPECT_EQ(exact, 2);
    // Empties the path so that its points don't run into whatever is drawn next on this list.
    list->PathClear();
  });
}

TEST(Widgets, MaximiseGlyphTurnsIntoTheRestoreSymbol) {
  Headless ui;
  std::size_t normal = 0, maximised = 0;
  ui.Frame([&] {
    // Both are drawn in one frame at the same place and size, so only the last argument can
    // account for the extra vertices; the ids differ because ImGui needs them unique within a
    // window.
    normal = guitest::Drawn([] { ui::TitleButton("##a", kAt, 34, 1, false); }).size();
    maximised = guitest::Drawn([] { ui::TitleButton("##b", kAt, 34, 1, true); }).size();
  });
  EXPECT_GT(maximised, normal);  // a square and the corner of one behind it
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
