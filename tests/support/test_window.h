#pragma once
// A top-level X11 window for tests, on its own connection with its own event
// thread. It paints known colours and patterns on command and repaints them on
// Expose, so what the screen shows is what the test painted.
//
// Events go through handle_event's switch; add a case there (and its bit to
// kEventMask) to watch more of them.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// The window the window manager marks active on DISPLAY (_NET_ACTIVE_WINDOW);
// none without a display or a mark.
std::optional<xcb_window_t> active_window();

// The colour of the textured test pattern at (x, y) of a window.
Rgb pattern_pixel(uint32_t seed, int x, int y);

class TestWindow {
 public:
  struct Options {
    int x = 0;
    int y = 0;
    int width = 200;
    int height = 150;
    Rgb background{0, 0, 0};
    // Not managed by a window manager: placed exactly where asked.
    bool override_redirect = false;
    bool map = true;
    // WM_CLASS instance and class; not set when both are empty.
    std::string wm_instance;
    std::string wm_class;
    std::string title;               // _NET_WM_NAME; not set when empty
    std::optional<uint32_t> pid;     // _NET_WM_PID
  };

  // Creates the window (and maps it, waiting for its first Expose, when
  // options.map). Answers nullptr with the reason in *why when it cannot.
  static std::unique_ptr<TestWindow> create(const std::string& display, const Options& options,
                                            std::string* why = nullptr);
  // An unmanaged window at exactly (x, y), filled with `background`.
  static std::unique_ptr<TestWindow> create_placed(const std::string& display, int x, int y, int width, int height,
                                                   Rgb background, std::string* why = nullptr);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  xcb_window_t id() const { return window_; }
  xcb_connection_t* connection() const { return conn_; }

  // Painting: the window's pixels are kept here too and repainted on Expose.
  // Each call returns once the server has drawn the pixels.
  void fill(Rgb colour);
  void fill_rect(int x, int y, int width, int height, Rgb colour);
  void draw_pattern(uint32_t seed);
  // What was painted at (x, y) of the window.
  Rgb painted(int x, int y) const;

  // Placement; each returns once the server has handled the request.
  void move(int x, int y);
  void resize(int width, int height);
  void map();
  void unmap();

  // Properties.
  void set_wm_class(const std::string& instance, const std::string& cls);
  void set_title(const std::string& title);
  void set_pid(uint32_t pid);

  // Waits until every request sent so far is handled by the server.
  void sync();
  // Puts its whole content on the screen again and waits until the server
  // has it: once windows above it have gone, whatever exposures are still
  // on their way.
  void redraw();
  // Waits until the window has been exposed at least `count` times in all.
  bool wait_exposed(int count = 1, int timeout_ms = 5000);
  // Waits until the window is mapped (true) or unmapped (false).
  bool wait_mapped(bool mapped, int timeout_ms = 5000);

  int width() const;
  int height() const;
  // Waits until the window has been told (ConfigureNotify) that it is `width` wide.
  bool wait_width(int width, int timeout_ms = 5000);

  // Keyboard and pointer input, as the window received it.
  struct InputEvent {
    enum class Type { KeyPress, KeyRelease, ButtonPress, ButtonRelease, Motion };
    Type type = Type::Motion;
    uint8_t detail = 0;    // the keycode or the button
    uint32_t keysym = 0;   // keys: the keysym the keycode gives in this state, read as a client reads it
    uint16_t state = 0;    // modifier and button mask before the event
    int16_t x = 0;         // in the window
    int16_t y = 0;
    int16_t root_x = 0;
    int16_t root_y = 0;
    uint32_t time = 0;     // server time, ms
  };
  // Every input event received so far, in order.
  std::vector<InputEvent> input_events() const;
  void clear_input_events();
  // Waits until at least `count` input events have been received.
  bool wait_input_events(size_t count, int timeout_ms = 5000);
  // Gives the window the keyboard focus.
  void focus();

  // The events the window listens to.
  static constexpr uint32_t kEventMask = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                         XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                         XCB_EVENT_MASK_POINTER_MOTION;

 private:
  TestWindow() = default;
  void event_loop();
  void handle_event(const xcb_generic_event_t* event);
  // Sends the painted pixels of a rectangle to the window. Needs mutex_.
  void put_pixels_locked(int x, int y, int width, int height);
  void repaint(int x, int y, int width, int height);
  void record_input(const xcb_generic_event_t* event);
  xcb_atom_t atom(const char* name);
  template <class Pred>
  bool wait_for(Pred pred, int timeout_ms);

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_atom_t stop_atom_ = 0;
  std::thread events_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int width_ = 0;
  int height_ = 0;
  Rgb background_;
  std::vector<uint32_t> pixels_;  // 0x00rrggbb, the window's painted content
  int exposures_ = 0;
  bool mapped_ = false;
  // Keyboard map as the event thread reads it; refreshed on MappingNotify.
  xcb_key_symbols_t* keysyms_ = nullptr;
  std::vector<InputEvent> input_;
};

}  // namespace ostrel::test
