/*
 * Splits the queued window-system events into frames that the toolkit can read without losing a
 * change. take_frame walks the queue from its head and judges each event against a FrameSoFar
 * record of what the frame already holds. It then takes the event, drops it, or stops there and
 * leaves it first in line for the next call. Taken key, button and pointer events update keys_,
 * buttons_ and pointer_, so the state queries answer for what has been handed out, not for what is
 * still pending.
 */
#include "window/input_queue.h"

#include <GLFW/glfw3.h>

#include <utility>

namespace ostrel {
namespace {

// GLFW numbers the left and right Shift, Control, Alt and Super keys in one run, from left Shift
// to right Super.
bool is_modifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

// What one frame holds so far, for the rules of what may follow.
struct FrameSoFar {
  std::bitset<InputQueue::kKeyCount> keys;
  std::bitset<InputQueue::kButtonCount> buttons;
  bool any = false;
  bool key_press = false;    // a key other than a modifier went down
  bool after_press = false;  // the events since that press are its characters
  bool text = false;
  bool click = false;
  // Where the frame's buttons and wheel act: the pointer stays there.
  std::optional<std::pair<float, float>> acts_at;

  // False until a button or wheel event has fixed the spot, so the first such event may land
  // anywhere.
  bool elsewhere(const InputEvent& e) const { return acts_at && *acts_at != std::pair(e.x, e.y); }
};

// Take hands the event out; Drop removes it without ending the frame; Stop ends the frame and
// leaves the event at the head of the queue.
enum class Step { Take, Drop, Stop };

}  // namespace

void InputQueue::push(const InputEvent& event) { pending_.push_back(event); }

bool InputQueue::ctrl() const { return key_down(GLFW_KEY_LEFT_CONTROL) || key_down(GLFW_KEY_RIGHT_CONTROL); }
bool InputQueue::shift() const { return key_down(GLFW_KEY_LEFT_SHIFT) || key_down(GLFW_KEY_RIGHT_SHIFT); }
bool InputQueue::alt() const { return key_down(GLFW_KEY_LEFT_ALT) || key_down(GLFW_KEY_RIGHT_ALT); }
bool InputQueue::super() const { return key_down(GLFW_KEY_LEFT_SUPER) || key_down(GLFW_KEY_RIGHT_SUPER); }

std::vector<InputEvent> InputQueue::take_frame() {
  std::vector<InputEvent> taken;
  FrameSoFar frame;
  while (!pending_.empty()) {
    // A copy: it is read after it leaves the queue, whose storage may go with it.
    const InputEvent e = pending_.front();
    Step step = Step::Take;
    switch (e.kind) {
      case InputEvent::Kind::Key:
        // Out of range, or no change from the state handed out so far, such as the release of a
        // key never seen down.
        if (e.code < 0 || e.code >= kKeyCount || key_down(e.code) == e.down) {
          step = Step::Drop;
        } else if (frame.keys[static_cast<size_t>(e.code)]) {
          step = Step::Stop;
        } else if (is_modifier(e.code)) {
          // A modifier applies to what comes after it, never to what came before.
          if (frame.key_press || frame.text || frame.click || frame.acts_at) step = Step::Stop;
        } else if (e.down && (frame.key_press || frame.click)) {
          step = Step::Stop;
        }
        break;
      case InputEvent::Kind::Char:
        // Example: A down, 'a', A up. 'a' follows the press directly and joins its frame, while A
        // up finds A already changed and waits for the next frame.
        if (frame.click || (frame.key_press && !frame.after_press)) step = Step::Stop;
        break;
      case InputEvent::Kind::Button:
        if (e.code < 0 || e.code >= kButtonCount || button_down(e.code) == e.down) {
          step = Step::Drop;
        } else if (frame.buttons[static_cast<size_t>(e.code)] || frame.key_press || frame.text || frame.elsewhere(e)) {
          step = Step::Stop;
        }
        break;
      case InputEvent::Kind::Scroll:
      case InputEvent::Kind::Pointer:
        if (frame.elsewhere(e)) step = Step::Stop;
        break;
      case InputEvent::Kind::Focus:
        if (frame.any) step = Step::Stop;
        break;
    }
    if (step == Step::Stop) break;
    if (step == Step::Drop) {
      pending_.pop_front();
      continue;
    }

    frame.any = true;
    // Any event other than a character ends the run of characters that belongs to the last press.
    frame.after_press = frame.after_press && e.kind == InputEvent::Kind::Char;
    switch (e.kind) {
      case InputEvent::Kind::Key:
        keys_[static_cast<size_t>(e.code)] = e.down;
        frame.keys[static_cast<size_t>(e.code)] = true;
        if (e.down && !is_modifier(e.code)) frame.key_press = frame.after_press = true;
        break;
      case InputEvent::Kind::Char: frame.text = true; break;
      case InputEvent::Kind::Button:
        buttons_[static_cast<size_t>(e.code)] = e.down;
        frame.buttons[static_cast<size_t>(e.code)] = true;
        frame.click = true;
        frame.acts_at = std::pair(e.x, e.y);
        pointer_ = std::pair(e.x, e.y);
        break;
      case InputEvent::Kind::Scroll:
        frame.acts_at = std::pair(e.x, e.y);
        pointer_ = std::pair(e.x, e.y);
        break;
      case InputEvent::Kind::Pointer: pointer_ = std::pair(e.x, e.y); break;
      case InputEvent::Kind::Focus:
        // Later releases of those keys then match the cleared state and are dropped.
        if (!e.down) {
          keys_.reset();
          buttons_.reset();
        }
        break;
    }
    taken.push_back(e);
    pending_.pop_front();
    if (e.kind == InputEvent::Kind::Focus) break;
  }
  return taken;
}

}  // namespace ostrel
