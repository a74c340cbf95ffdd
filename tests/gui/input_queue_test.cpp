#include "gui/input_queue.h"

#include <gtest/gtest.h>

#include <cstring>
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
  ui::InputQueue queue;
  for (const Event& e : events) queue.AddButton(e.button, e.down, e.x, e.y);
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

TEST(InputQueue, EveryChangeOfAButtonGetsAFrameWhereItHappened) {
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

// Keys and text, written as words: "+A" and "-A" a key going down and up
// (with "^" before the key when Ctrl is held), anything else typed text.
// Each frame shows the keys down, "ctrl" while Ctrl is held, and the text
// it received, as one string.
constexpr int kA = 'A', kCtrl = 17, kBack = 8;

int KeyOf(char c) { return c == '^' ? kCtrl : c == '<' ? kBack : c; }

std::vector<std::string> KeyFrames(const std::vector<std::string>& events, int frames) {
  ui::InputQueue queue;
  bool ctrl = false;
  for (const std::string& e : events) {
    if (e.size() == 2 && (e[0] == '+' || e[0] == '-')) {
      const int key = KeyOf(e[1]);
      if (key == kCtrl) ctrl = e[0] == '+';
      ui::Modifiers mods;
      mods.ctrl = ctrl;
      queue.AddKey(key, e[0] == '+', mods);
    } else if (e == "release") {
      queue.ReleaseKeys();
    } else {
      queue.AddText(e.c_str());
    }
  }
  ImGuiIO io;
  std::vector<std::string> shown;
  for (int i = 0; i < frames; ++i) {
    io.InputQueueCharacters.resize(0);
    queue.Feed(io);
    std::string frame;
    for (int key : {kCtrl, kBack, kA, int('B')}) {
      if (io.KeysDown[key]) frame += key == kCtrl ? "^" : key == kBack ? "<" : std::string(1, char(key));
    }
    if (io.KeyCtrl) frame += " ctrl";
    if (!io.InputQueueCharacters.empty()) frame += " ";
    for (ImWchar c : io.InputQueueCharacters) frame += char(c);
    shown.push_back(frame);
  }
  EXPECT_TRUE(queue.Empty());
  return shown;
}

TEST(InputQueue, EveryKeyPressGetsAFrameAndTextKeepsItsPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"a quick Ctrl+A", {"+^", "+A", "-A", "-^"}, {"^A ctrl", ""}},
      {"Ctrl+A, then a word typed at once", {"+^", "+A", "-A", "-^", "new"}, {"^A ctrl", " new"}},
      {"text, a backspace, text", {"ab", "+<", "-<", "c"}, {"< ab", " c"}},
      {"a key held across frames", {"+A"}, {"A", "A"}},
      {"auto-repeat of a held key", {"+A", "+A", "+A", "-A"}, {"A", ""}},
      {"two keys change in the same frame", {"+A", "+B", "-A"}, {"AB", "B"}},
      {"a release of a key that is up", {"-A"}, {""}},
      {"focus lost with keys held", {"+^", "+A", "release", "-A", "-^", "x"}, {"^A ctrl", " x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyFrames(c.events, int(c.frames.size())), c.frames) << c.name;
  }
}

// The widgets of the kit see a click whose press and release came between
// the same two frames, at the place of the click although the pointer has
// moved on: the push button on its press, the title button on its release.
TEST(InputQueue, WidgetsTakeAClickThatCameWholeBetweenTwoFrames) {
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
    ui::InputQueue queue;
    ImGuiIO& io = ImGui::GetIO();
    const auto frame = [&] {
      io.MousePos = moved_on;
      queue.Feed(io);
      bool clicked = false;
      ui.Frame([&] { clicked = c.widget(); });
      return clicked;
    };
    frame();
    queue.AddButton(ImGuiMouseButton_Left, true, inside.x, inside.y);
    queue.AddButton(ImGuiMouseButton_Left, false, inside.x, inside.y);
    int clicks = 0;
    for (int i = 0; i < 3; ++i) clicks += frame() ? 1 : 0;
    EXPECT_EQ(clicks, 1) << c.name;
  }
}

// A text field that holds an old password: Ctrl+A pressed and released
// between two frames, then a new one typed at once, leaves only the new
// one, in any script.
TEST(InputQueue, AQuickCtrlAThenTypingReplacesAFieldsText) {
  guitest::Headless ui;
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_A] = kA;
  char buffer[64] = "old secret";
  const ImVec2 at(40, 40);
  ui::InputQueue queue;
  const auto frame = [&] {
    queue.Feed(io);
    ui.Frame([&] { ui::Field("##f", buffer, sizeof buffer, at, 300, "", nullptr, nullptr, false, false, nullptr, false); });
  };
  frame();
  queue.AddButton(ImGuiMouseButton_Left, true, at.x + 100, at.y + 17);
  queue.AddButton(ImGuiMouseButton_Left, false, at.x + 100, at.y + 17);
  for (int i = 0; i < 3; ++i) frame();
  ui::Modifiers ctrl;
  ctrl.ctrl = true;
  queue.AddKey(kCtrl, true, ctrl);
  queue.AddKey(kA, true, ctrl);
  queue.AddKey(kA, false, ctrl);
  queue.AddKey(kCtrl, false, ui::Modifiers());
  const char* typed = "\xD0\xBF\xD0\xB0\xCE\xBA\xE5\xAF\x86";  // "паκ密"
  queue.AddText(typed);
  for (int i = 0; i < 4; ++i) frame();
  EXPECT_STREQ(buffer, typed);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
