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
#include <xcb/xcb_keysyms.h>

#include "support/private_display.h"
#include "support/test_window.h"
#include "support/xvfb.h"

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

// A client that reads its events only when asked, as a busy program does: it
// looks each key up in the keyboard map as the server holds it by then.
class LateReader {
 public:
  explicit LateReader(const std::string& display) {
    conn_ = test::connect_display(display);
    if (xcb_connection_has_error(conn_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    // Unmanaged, so viewable once the server has handled the map request.
    xcb_map_window(conn_, window_);
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    keysyms_ = xcb_key_symbols_alloc(conn_);
    // The map as it is before any key: a MappingNotify refreshes it only once read.
    xcb_key_symbols_get_keysym(keysyms_, xcb_get_setup(conn_)->min_keycode, 0);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }
  ~LateReader() {
    if (keysyms_ != nullptr) xcb_key_symbols_free(keysyms_);
    xcb_disconnect(conn_);
  }
  LateReader(const LateReader&) = delete;
  LateReader& operator=(const LateReader&) = delete;

  bool ok() const { return keysyms_ != nullptr && xcb_connection_has_error(conn_) == 0; }

  // The keyboard-map changes ("m") and keys ("k") read so far, in order.
  const std::string& order() const { return order_; }

  // Reads every event sent so far; keys as the window would see them now.
  std::vector<InputEvent> read_events() {
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    std::vector<InputEvent> out;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_)) {
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY) {
        order_ += 'm';
        xcb_refresh_keyboard_mapping(keysyms_, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
      } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        order_ += 'k';
        const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event);
        InputEvent in;
        in.type = type == XCB_KEY_PRESS ? InputEvent::Type::KeyPress : InputEvent::Type::KeyRelease;
        in.detail = e->detail;
        in.state = e->state;
        // The core rule, as TestWindow reads keys.
        const bool shift = (e->state & XCB_MOD_MASK_SHIFT) != 0;
        in.keysym = xcb_key_symbols_get_keysym(keysyms_, e->detail, shift ? 1 : 0);
        if (shift && in.keysym == 0) {
          in.keysym = xcb_key_symbols_get_keysym(keysyms_, e->detail, 0);
          if (in.keysym >= 'a' && in.keysym <= 'z') in.keysym = in.keysym - 'a' + 'A';
        }
        out.push_back(in);
      }
      std::free(event);
    }
    return out;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_key_symbols_t* keysyms_ = nullptr;
  std::string order_;
};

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
