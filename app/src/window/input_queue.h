#pragma once
// Keys, characters, buttons, the wheel and the pointer as the window system
// reports them, handed to the toolkit one frame at a time. The toolkit reads
// key and button state once per frame, so a press and its release that both
// come between two frames would pass unseen; here a key or button changes at
// most once per frame, in the order the events came, and what does not fit
// into a frame waits for the next ones.

#include <bitset>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

struct InputEvent {
  enum class Kind : uint8_t { Key, Char, Button, Scroll, Pointer, Focus };
  Kind kind = Kind::Key;
  int code = 0;       // the window system's key or button number; the character for Char
  bool down = false;  // key or button pressed; window focused
  float x = 0.0f;     // pointer position (Button, Scroll, Pointer), pixels
  float y = 0.0f;
  float dx = 0.0f;  // wheel steps (Scroll)
  float dy = 0.0f;

  static InputEvent key(int code, bool down) { return {Kind::Key, code, down}; }
  static InputEvent character(unsigned codepoint) { return {Kind::Char, static_cast<int>(codepoint)}; }
  static InputEvent button(int code, bool down, float x, float y) { return {Kind::Button, code, down, x, y}; }
  static InputEvent scroll(float dx, float dy, float x, float y) { return {Kind::Scroll, 0, false, x, y, dx, dy}; }
  static InputEvent pointer(float x, float y) { return {Kind::Pointer, 0, false, x, y}; }
  static InputEvent focus(bool focused) { return {Kind::Focus, 0, focused}; }
};

class InputQueue {
 public:
  static constexpr int kKeyCount = 512;
  static constexpr int kButtonCount = 5;

  void push(const InputEvent& event);
  bool empty() const { return pending_.empty(); }

  // The next frame's events, in order: up to the first that would change a
  // key or button a second time, or whose order against the events already
  // taken the toolkit would not keep (it handles a frame's clicks before its
  // characters, and those before its keys). Presses and releases that change
  // nothing are dropped; a lost focus releases every key and button.
  std::vector<InputEvent> take_frame();

  // The state handed out so far.
  bool key_down(int key) const { return key >= 0 && key < kKeyCount && keys_[static_cast<size_t>(key)]; }
  bool button_down(int button) const {
    return button >= 0 && button < kButtonCount && buttons_[static_cast<size_t>(button)];
  }
  bool ctrl() const;
  bool shift() const;
  bool alt() const;
  bool super() const;
  // Where the last event handed out put the pointer; none before the first.
  std::optional<std::pair<float, float>> pointer() const { return pointer_; }

 private:
  std::deque<InputEvent> pending_;
  std::bitset<kKeyCount> keys_;
  std::bitset<kButtonCount> buttons_;
  std::optional<std::pair<float, float>> pointer_;
};

}  // namespace ostrel
