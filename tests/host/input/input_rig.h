#pragma once
// A private X server with one focused test window that covers the screen
// and records the keys, buttons and motion it receives.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "support/private_display.h"
#include "support/test_window.h"

namespace ostrel::test {

using InputEvent = TestWindow::InputEvent;

inline std::string keysym_name(uint32_t sym) {
  switch (sym) {
    case 0xff0d: return "Return";
    case 0xff09: return "Tab";
    case 0xff1b: return "Escape";
    case 0xff51: return "Left";
    case 0xff52: return "Up";
    case 0xffe1: return "Shift_L";
    case 0xffe3: return "Control_L";
    case 0xffe9: return "Alt_L";
    case 0xffeb: return "Super_L";
    case 0x20: return "space";
    default: break;
  }
  if (sym > 0x20 && sym < 0x7f) return std::string(1, static_cast<char>(sym));
  if (sym >= 0xffbe && sym <= 0xffcc) return "F" + std::to_string(sym - 0xffbd);
  char buf[32];
  if (sym >= 0x1000000) {
    std::snprintf(buf, sizeof buf, "U+%04X", sym - 0x1000000);
  } else {
    std::snprintf(buf, sizeof buf, "0x%x", sym);
  }
  return buf;
}

// Key events as "+H -H" (press, release) in order; other events are left out.
inline std::string key_trace(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.type != InputEvent::Type::KeyPress && e.type != InputEvent::Type::KeyRelease) continue;
    if (!out.empty()) out += ' ';
    out += (e.type == InputEvent::Type::KeyPress ? "+" : "-") + keysym_name(e.keysym);
  }
  return out;
}

// Pointer and button events as "M(10,20) B+1 B-1", keys as in key_trace.
inline std::string input_trace(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    switch (e.type) {
      case InputEvent::Type::Motion: out += "M(" + std::to_string(e.root_x) + "," + std::to_string(e.root_y) + ")"; break;
      case InputEvent::Type::ButtonPress: out += "B+" + std::to_string(e.detail); break;
      case InputEvent::Type::ButtonRelease: out += "B-" + std::to_string(e.detail); break;
      case InputEvent::Type::KeyPress: out += "+" + keysym_name(e.keysym); break;
      case InputEvent::Type::KeyRelease: out += "-" + keysym_name(e.keysym); break;
    }
  }
  return out;
}

class InputRig {
 public:
  explicit InputRig(int width = 800, int height = 600) {
    if (!display_.ok()) return;
    TestWindow::Options o;
    o.override_redirect = true;
    o.width = width;
    o.height = height;
    o.background = {40, 40, 40};
    std::string why;
    window_ = TestWindow::create(display_.name(), o, &why);
    if (!window_) {
      ADD_FAILURE() << why;
      return;
    }
    window_->focus();
  }
  bool ok() const { return window_ != nullptr; }
  PrivateDisplay& display() { return display_; }
  TestWindow& window() { return *window_; }

  // Waits until `count` events have come and no more follow for a moment.
  std::vector<InputEvent> settle(size_t count, int quiet_ms = 100) {
    window_->wait_input_events(count, 10000);
    size_t seen = window_->input_events().size();
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
      size_t now = window_->input_events().size();
      if (now == seen) break;
      seen = now;
    }
    return window_->input_events();
  }

  // The keyboard map as the server holds it now.
  std::vector<uint32_t> keymap() {
    std::vector<uint32_t> out;
    xcb_connection_t* c = window_->connection();
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    if (reply == nullptr) return out;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    out.push_back(reply->keysyms_per_keycode);
    std::free(reply);
    return out;
  }

 private:
  PrivateDisplay display_{800, 600};
  std::unique_ptr<TestWindow> window_;
};

}  // namespace ostrel::test
