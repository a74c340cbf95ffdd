// Mouse buttons, keys and typed text in the order the window system
// delivered them, handed to the library so that every press and release is
// seen in a frame of its own.
//
// The library looks at the buttons and keys once per frame. A press and its
// release that both arrive between two frames (a tap on a touchpad, a quick
// Ctrl+A, anything done while a frame took long because a job keeps the
// processors busy) would otherwise show the button or key up at both looks,
// and the press would be lost. Here each frame takes events up to the first
// one of a button or key that already changed in that frame; the rest wait
// for the next frame. Text typed after a key went down in a frame waits
// too, because a text field takes a frame's characters before its keys:
// Ctrl+A and a new word typed at once must select first and then replace.
// A frame that takes a mouse event sees the pointer where that event
// happened, so a click is not moved to where the pointer went after it.
// UI thread only.
#pragma once

#include <imgui.h>

#include <bitset>
#include <deque>
#include <string>

namespace ui {

// The modifier keys held when a key went down or up.
struct Modifiers {
  bool ctrl = false, shift = false, alt = false, super = false;
};

class InputQueue {
 public:
  // Button `button` (0 left, 1 right, 2 middle, 3 and 4 the side buttons)
  // went down or up at (x, y), in window pixels. Other buttons are ignored.
  void AddButton(int button, bool down, float x, float y);
  // Key `key` (the platform back end's index into the library's key array)
  // went down or up with `mods` held. Keys outside the array are ignored;
  // a key that goes down again while down (auto-repeat) changes nothing, the
  // library repeats held keys itself.
  void AddKey(int key, bool down, Modifiers mods);
  // Typed text: UTF-8, or one UTF-16 unit (a surrogate half included).
  void AddText(const char* utf8);
  void AddUtf16(unsigned unit);
  // The window lost the keyboard: from the frame this reaches, every key is
  // up (the keys held then are never released to this window).
  void ReleaseKeys();

  // Call once per frame after the platform back end's NewFrame and before
  // the library's: sets `io`'s buttons, keys, modifiers and characters from
  // the events this frame shows, and its pointer to where the last mouse
  // event happened; without events the buttons and keys keep their state
  // and the back end's pointer stands. A press of a button already down
  // first shows it up for a frame: its release was delivered elsewhere (to a
  // dialog that ran inside a frame).
  void Feed(ImGuiIO& io);

  // No event waits for a frame.
  bool Empty() const { return events_.empty(); }
  // A button or key is down: the library's own repeats and drags need
  // frames until it comes up.
  bool Held() const;

 private:
  static constexpr int kKeys = IM_ARRAYSIZE(ImGuiIO::KeysDown);
  enum class Kind { kButton, kKey, kText, kUtf16, kRelease };
  struct Event {
    Kind kind = Kind::kButton;
    int code = 0;  // the button, the key or the UTF-16 unit
    bool down = false;
    ImVec2 at;
    Modifiers mods;
    std::string text;
  };
  void Push(Kind kind, int code, bool down) {
    Event& e = events_.emplace_back();
    e.kind = kind;
    e.code = code;
    e.down = down;
  }
  std::deque<Event> events_;
  bool buttons_[ImGuiMouseButton_COUNT] = {};
  std::bitset<kKeys> keys_;
  Modifiers mods_;
};

}  // namespace ui
