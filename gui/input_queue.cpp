/*
 * Turns window events, queued as they arrive, into the state the library reads each frame. The Add
 * methods and ReleaseKeys append to events_; Feed takes them from the front into buttons_, keys_
 * and mods_ and stops at the first that has to wait. It then copies that state into io, and what
 * is left in the queue opens the next frame.
 */
#include "gui/input_queue.h"

namespace ui {

void InputQueue::AddButton(int button, bool down, float x, float y) {
  if (button < 0 || button >= ImGuiMouseButton_COUNT) return;
  Push(Kind::kButton, button, down);
  events_.back().at = ImVec2(x, y);
}

void InputQueue::AddKey(int key, bool down, Modifiers mods) {
  // Feed indexes its bitsets by this code without a check, so the range is enforced here.
  if (key < 0 || key >= kKeys) return;
  Push(Kind::kKey, key, down);
  events_.back().mods = mods;
}

void InputQueue::AddText(const char* utf8) {
  if (utf8 == nullptr || *utf8 == '\0') return;
  Push(Kind::kText, 0, false);
  events_.back().text = utf8;
}

void InputQueue::AddUtf16(unsigned unit) {
  if (unit != 0 && unit <= 0xFFFF) Push(Kind::kUtf16, static_cast<int>(unit), false);
}

void InputQueue::ReleaseKeys() { Push(Kind::kRelease, 0, false); }

bool InputQueue::Held() const {
  for (bool down : buttons_) {
    if (down) return true;
  }
  return keys_.any();
}

void InputQueue::Feed(ImGuiIO& io) {
  bool changed_buttons[ImGuiMouseButton_COUNT] = {};
  std::bitset<kKeys> changed_keys;
  bool pressed = false;  // a key went down in this frame
  while (!events_.empty()) {
    Event& e = events_.front();
    if (e.kind == Kind::kButton) {
      if (changed_buttons[e.code]) break;
      if (e.down == buttons_[e.code] && !e.down) {
        events_.pop_front();  // a release of a button already up changes nothing
        continue;
      }
      // A press of a button held down: its release went elsewhere, so this
      // frame shows the release and the press waits for the next.
      buttons_[e.code] = !buttons_[e.code];
      changed_buttons[e.code] = true;
      io.MousePos = e.at;
      // For a press of a held button the flip gave up, not down, so the event stays queued; the
      // loop meets it again, breaks on changed_buttons, and the next frame flips to down and
      // removes it.
      if (buttons_[e.code] == e.down) events_.pop_front();
      continue;
    }
    if (e.kind == Kind::kKey) {
      if (e.down != keys_[std::size_t(e.code)]) {
        if (changed_keys[std::size_t(e.code)]) break;
        keys_[std::size_t(e.code)] = e.down;
        changed_keys[std::size_t(e.code)] = true;
        pressed |= e.down;
      }
      mods_ = e.mods;
    } else if (e.kind == Kind::kRelease) {
      if (changed_keys.any()) break;
      // Keys released here count as changed, so a new press of one waits a frame and the release
      // is seen.
      changed_keys = keys_;
      keys_.reset();
      mods_ = Modifiers();
    } else {
      if (pressed) break;
      if (e.kind == Kind::kText) {
        io.AddInputCharactersUTF8(e.text.c_str());
      } else {
        io.AddInputCharacterUTF16(static_cast<ImWchar16>(e.code));
      }
    }
    events_.pop_front();
  }
  for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) io.MouseDown[b] = buttons_[b];
  for (int k = 0; k < kKeys; ++k) io.KeysDown[k] = keys_[std::size_t(k)];
  io.KeyCtrl = mods_.ctrl;
  io.KeyShift = mods_.shift;
  io.KeyAlt = mods_.alt;
  io.KeySuper = mods_.super;
}

}  // namespace ui
