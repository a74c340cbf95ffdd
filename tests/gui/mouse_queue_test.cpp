#include "gui/mouse_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/widgets.h"
#include "tests/gui/headless.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

// Where the platform back end puts the pointer at every frame: a frame
// that shows no event leaves it there.
const ImVec2 kBackEnd(-1, -1);

struct Event {
  int button;
  bool down;
  float x, y;
};

// What one frame showed: left and right button, the pointer's x.
struct Shown {
  bool left, right;
  float x;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "{" << s.left << "," << s.right << "," << s.x << "}";
}

// The events all arrive before the first of `frames` frames.
std::vector<Shown> Frames(const std::vector<Event>& events, int frames) {
  ui::MouseQueue queue;
  for (const Event& e : events) queue.Add(e.button, e.down, e.x, e.y);
  ImGuiIO io;
  std::vector<Shown> shown;
  for (int i = 0; i < frames; ++i) {
    io.MousePos = kBackEnd;
    queue.Feed(io);
    shown.push_back({io.MouseDown[0], io.MouseDown[1], io.MousePos.x});
  }
  EXPECT_TRUE(queue.Empty());
  return shown;
}

TEST(MouseQueue, EveryChangeOfAButtonGetsAFrameWhereItHappened) {
  constexpr int L = ImGuiMouseButton_Left, R = ImGuiMouseButton_Right;
  const float B = kBackEnd.x;
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<Shown> frames;
  };
  const Case cases[] = {
      {"a click between two frames", {{L, true, 10, 0}, {L, false, 11, 0}},
       {{true, false, 10}, {false, false, 11}, {false, false, B}}},
      {"a double click between two frames",
       {{L, true, 10, 0}, {L, false, 10, 0}, {L, true, 20, 0}, {L, false, 20, 0}},
       {{true, false, 10}, {false, false, 10}, {true, false, 20}, {false, false, 20}}},
      {"a press held across frames", {{L, true, 10, 0}}, {{true, false, 10}, {true, false, B}}},
      {"two buttons change in the same frame", {{L, true, 10, 0}, {R, true, 12, 0}, {L, false, 13, 0}},
       {{true, true, 12}, {false, true, 13}}},
      {"a release of a button that is up", {{L, false, 10, 0}}, {{false, false, B}}},
      // The release went to a dialog that ran inside a frame.
      {"a press of a button already down", {{L, true, 10, 0}, {L, true, 20, 0}},
       {{true, false, 10}, {false, false, 20}, {true, false, 20}}},
      {"buttons the library does not know", {{-1, true, 10, 0}, {ImGuiMouseButton_COUNT, true, 10, 0}},
       {{false, false, B}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Frames(c.events, int(c.frames.size())), c.frames) << c.name;
  }
}

// The widgets of the kit see a click whose press and release came between
// the same two frames, at the place of the click although the pointer has
// moved on: the push button on its press, the title button on its release.
TEST(MouseQueue, WidgetsTakeAClickThatCameWholeBetweenTwoFrames) {
  guitest::Headless ui;
  const ImVec2 at(100, 100), inside(110, 110), moved_on(600, 400);
  struct Case {
    const char* name;
    std::function<bool()> widget;
  };
  const Case cases[] = {
      {"button", [&] { return ui::Button("##b", "Go", at, ImVec2(120, 40), ui::ButtonKind::Primary, nullptr, true); }},
      {"title button", [&] { return ui::TitleButton("##t", at, 34, 3, false); }},
  };
  for (const Case& c : cases) {
    ui::MouseQueue queue;
    ImGuiIO& io = ImGui::GetIO();
    const auto frame = [&] {
      io.MousePos = moved_on;
      queue.Feed(io);
      bool clicked = false;
      ui.Frame([&] { clicked = c.widget(); });
      return clicked;
    };
    frame();
    queue.Add(ImGuiMouseButton_Left, true, inside.x, inside.y);
    queue.Add(ImGuiMouseButton_Left, false, inside.x, inside.y);
    int clicks = 0;
    for (int i = 0; i < 3; ++i) clicks += frame() ? 1 : 0;
    EXPECT_EQ(clicks, 1) << c.name;
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
