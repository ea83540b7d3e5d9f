/*
 * Runs a test-owned X11 window on its own connection, with one event thread that reacts to Expose,
 * ConfigureNotify, map changes and input. The window's content lives in pixels_: painting calls
 * write there under mutex_ and then send the changed rectangle to the server, and each Expose
 * resends its rectangle from the same buffer, so the screen always matches pixels_. Every state
 * change notifies changed_, which the wait_* methods use through wait_for. Most commands end with
 * sync(), a round trip to the server. The destructor stops the event thread with a client message
 * before it frees the key map and disconnects.
 */
#include "support/test_window.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/x11/connection.h"
#include "platform/x11/window_queries.h"
#include "support/xvfb.h"

namespace ostrel::test {
namespace {

// Packs a colour as 0x00rrggbb, e.g. {0x12, 0x34, 0x56} gives 0x123456; the same value serves as
// the window's back pixel and as each pixel sent by put_pixels_locked.
uint32_t pack(Rgb c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }

Rgb unpack(uint32_t v) {
  // Each cast keeps only the low byte of the shifted value, undoing pack.
  return Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// XCB replies are allocated with malloc and must be released with free, which Reply does
// automatically.
template <class T>
struct Freer {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freer<T>>;

}  // namespace

Rgb pattern_pixel(uint32_t seed, int x, int y) {
  // A small integer hash: neighbouring pixels differ, and the same inputs
  // always give the same colour.
  uint32_t h = seed * 0x9E3779B1u ^ static_cast<uint32_t>(x) * 0x85EBCA77u ^ static_cast<uint32_t>(y) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  // The low byte of the mixed hash gives red, the next green, the third blue; the top byte is
  // unused.
  return Rgb{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
}

// On any failure the half-built window is destroyed when w goes out of scope, and the destructor
// tidies up only what was set: no thread join before the event thread exists, and no DestroyWindow
// while window_ is still 0.
std::unique_ptr<TestWindow> TestWindow::create(const std::string& display, const Options& options, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<TestWindow> {
    if (why) *why = reason;
    return nullptr;
  };
  std::unique_ptr<TestWindow> w(new TestWindow());
  int screen_number = 0;
  w->conn_ = connect_display(display, &screen_number);
  if (xcb_connection_has_error(w->conn_)) return fail("cannot connect to " + display);
  auto it = xcb_setup_roots_iterator(xcb_get_setup(w->conn_));
  // Steps to the screen the display string named; if there are fewer screens than that, it stops
  // at the last one.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  w->screen_ = it.data;
  // pack gives 8 bits per channel in 32-bit pixels, and put_pixels_locked sends them with depth
  // 24, so other depths are refused.
  if (w->screen_->root_depth != 24) return fail("the test window paints depth 24 only");

  w->width_ = options.width;
  w->height_ = options.height;
  w->background_ = options.background;
  // Row-major, width × height entries, pixel (x, y) at y * width + x; widening to size_t before
  // multiplying avoids int overflow.
  w->pixels_.assign(size_t(options.width) * options.height, pack(options.background));

  w->window_ = xcb_generate_id(w->conn_);
  const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  // The X protocol expects values in increasing order of their mask bits, which is the order back
  // pixel, override-redirect, event mask.
  const uint32_t values[] = {pack(options.background), options.override_redirect ? 1u : 0u, kEventMask};
  xcb_create_window(w->conn_, XCB_COPY_FROM_PARENT, w->window_, w->screen_->root, static_cast<int16_t>(options.x),
                    static_cast<int16_t>(options.y), static_cast<uint16_t>(options.width),
                    static_cast<uint16_t>(options.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, w->screen_->root_visual,
                    mask, values);
  w->gc_ = xcb_generate_id(w->conn_);
  // A default GC on the window is enough for xcb_put_image, which uses it only as the drawing
  // context.
  xcb_create_gc(w->conn_, w->gc_, w->window_, 0, nullptr);

  // Ask a window manager to keep the position and size the test chose.
  uint32_t hints[18] = {};
  hints[0] = 1 | 2;  // USPosition | USSize
  hints[1] = static_cast<uint32_t>(options.x);
  hints[2] = static_cast<uint32_t>(options.y);
  hints[3] = static_cast<uint32_t>(options.width);
  hints[4] = static_cast<uint32_t>(options.height);
  xcb_change_property(w->conn_, XCB_PROP_MODE_REPLACE, w->window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                      32, 18, hints);
  // If only one of the two is given, WM_CLASS is still set, with an empty string for the other
  // part.
  if (!options.wm_instance.empty() || !options.wm_class.empty()) w->set_wm_class(options.wm_instance, options.wm_class);
  if (!options.title.empty()) w->set_title(options.title);
  if (options.pid) w->set_pid(*options.pid);

  // Interned before the event thread starts, so event_loop always compares against the final
  // value.
  w->stop_atom_ = w->atom("_OSTREL_TEST_WINDOW_STOP");
  w->keysyms_ = xcb_key_symbols_alloc(w->conn_);
  // Read the map now: a MappingNotify refreshes it only once it has been read.
  if (w->keysyms_ != nullptr) xcb_key_symbols_get_keysym(w->keysyms_, xcb_get_setup(w->conn_)->min_keycode, 0);
  // The raw pointer stays valid because the destructor joins this thread before any member is
  // destroyed.
  w->events_ = std::thread([raw = w.get()] { raw->event_loop(); });
  if (options.map) {
    w->map();
    // Waiting for the first Expose means its repaint has been sent before create returns; on
    // timeout the destructor stops the already running thread.
    if (!w->wait_exposed(1)) return fail("the window was never exposed");
  }
  // Makes sure the creation and property requests above have been handled before the caller
  // queries the window.
  w->sync();
  return w;
}

std::unique_ptr<TestWindow> TestWindow::create_placed(const std::string& display, int x, int y, int width,
                                                      int height, Rgb background, std::string* why) {
  Options o;
  o.x = x;
  o.y = y;
  o.width = width;
  o.height = height;
  o.background = background;
  // Override-redirect keeps a window manager from moving or decorating it, so it appears at
  // exactly (x, y).
  o.override_redirect = true;
  auto window = create(display, o, why);
  // pixels_ already holds the background; fill sends it again and syncs, so the colour is on
  // screen when create_placed returns.
  if (window) window->fill(background);
  return window;
}

TestWindow::~TestWindow() {
  // The event thread is stopped first so that no other thread uses conn_ while the key map is
  // freed and the connection closed.
  if (events_.joinable()) {
    // A client message to itself ends the event thread (an event sent with no
    // mask goes to the window's creator).
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window_;
    event.type = stop_atom_;
    xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(conn_);
    events_.join();
  }
  if (keysyms_ != nullptr) xcb_key_symbols_free(keysyms_);
  if (conn_ != nullptr) {
    // No DestroyWindow if the window was never created or the connection has already failed.
    if (window_ != 0 && !xcb_connection_has_error(conn_)) {
      xcb_destroy_window(conn_, window_);
      xcb_flush(conn_);
    }
    xcb_disconnect(conn_);
  }
}

void TestWindow::event_loop() {
  // xcb_wait_for_event also sees events that another thread's reply wait has
  // already read off the socket, which a poll() on the socket would miss.
  while (xcb_generic_event_t* event = xcb_wait_for_event(conn_)) {
    // Masking with 0x7f clears the bit X sets on events delivered by SendEvent, without which the
    // stop message would not match.
    const bool stop = (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                      reinterpret_cast<xcb_client_message_event_t*>(event)->type == stop_atom_;
    if (!stop) handle_event(event);
    std::free(event);
    if (stop) return;
  }
}

void TestWindow::handle_event(const xcb_generic_event_t* event) {
  switch (event->response_type & 0x7f) {
    case XCB_EXPOSE: {
      auto* e = reinterpret_cast<const xcb_expose_event_t*>(event);
      // The repaint is sent before the exposure is counted, so wait_exposed returns only after the
      // content has been resent.
      repaint(e->x, e->y, e->width, e->height);
      {
        std::lock_guard lock(mutex_);
        ++exposures_;
      }
      changed_.notify_all();
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (e->window != window_) break;
      std::lock_guard lock(mutex_);
      // The overlapping top-left part is kept and new area takes the background: going from
      // 200×150 to 100×300 copies 150 rows of 100 pixels, and rows 150 to 299 stay background.
      if (e->width != width_ || e->height != height_) {
        std::vector<uint32_t> next(size_t(e->width) * e->height, pack(background_));
        for (int y = 0; y < std::min<int>(height_, e->height); ++y) {
          std::copy_n(pixels_.begin() + size_t(y) * width_, std::min<int>(width_, e->width),
                      next.begin() + size_t(y) * e->width);
        }
        pixels_ = std::move(next);
        width_ = e->width;
        height_ = e->height;
      }
      break;
    }
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY: {
      {
        std::lock_guard lock(mutex_);
        mapped_ = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
      }
      changed_.notify_all();
      break;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
    case XCB_MOTION_NOTIFY:
      record_input(event);
      break;
    case XCB_MAPPING_NOTIFY:
      if (keysyms_ != nullptr) {
        // The const_cast is needed only because the xcb_keysyms call takes a non-const event.
        xcb_refresh_keyboard_mapping(keysyms_, reinterpret_cast<xcb_mapping_notify_event_t*>(
                                                   const_cast<xcb_generic_event_t*>(event)));
      }
      break;
    default:
      break;
  }
}

void TestWindow::record_input(const xcb_generic_event_t* event) {
  // Key, button and motion events share one layout.
  const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event);
  InputEvent in;
  switch (event->response_type & 0x7f) {
    case XCB_KEY_PRESS: in.type = InputEvent::Type::KeyPress; break;
    case XCB_KEY_RELEASE: in.type = InputEvent::Type::KeyRelease; break;
    case XCB_BUTTON_PRESS: in.type = InputEvent::Type::ButtonPress; break;
    case XCB_BUTTON_RELEASE: in.type = InputEvent::Type::ButtonRelease; break;
    // Only motion events reach here besides the four named types, since handle_event passes no
    // other kind.
    default: in.type = InputEvent::Type::Motion; break;
  }
  in.detail = e->detail;
  in.state = e->state;
  in.x = e->event_x;
  in.y = e->event_y;
  in.root_x = e->root_x;
  in.root_y = e->root_y;
  in.time = e->time;
  // keysym stays 0 for pointer events and when no key map could be allocated.
  if ((in.type == InputEvent::Type::KeyPress || in.type == InputEvent::Type::KeyRelease) && keysyms_ != nullptr) {
    // The core rule: the second keysym with Shift, the first without; a
    // missing second keysym repeats the first (upper-cased for a letter).
    const bool shift = (e->state & XCB_MOD_MASK_SHIFT) != 0;
    xcb_keysym_t sym = xcb_key_symbols_get_keysym(keysyms_, e->detail, shift ? 1 : 0);
    if (shift && sym == 0) {
      sym = xcb_key_symbols_get_keysym(keysyms_, e->detail, 0);
      // E.g. Shift plus a key whose map has only 'a' gives 'A'; only ASCII lower-case letters are
      // changed this way.
      if (sym >= 'a' && sym <= 'z') sym = sym - 'a' + 'A';
    }
    in.keysym = sym;
  }
  {
    std::lock_guard lock(mutex_);
    input_.push_back(in);
  }
  // Notified after the lock is released so a woken waiter can take mutex_ at once.
  changed_.notify_all();
}

std::vector<TestWindow::InputEvent> TestWindow::input_events() const {
  std::lock_guard lock(mutex_);
  return input_;
}

void TestWindow::clear_input_events() {
  std::lock_guard lock(mutex_);
  input_.clear();
}

bool TestWindow::wait_input_events(size_t count, int timeout_ms) {
  // wait_for holds mutex_ while the predicate runs, so reading input_ here does not race with
  // record_input.
  return wait_for([&] { return input_.size() >= count; }, timeout_ms);
}

void TestWindow::focus() {
  // With POINTER_ROOT as the revert target, focus falls back to the pointer's root if this window
  // goes away.
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  sync();
}

void TestWindow::put_pixels_locked(int x, int y, int width, int height) {
  x = std::max(0, x);
  y = std::max(0, y);
  // Clamps the rectangle to the window; an empty result sends nothing.
  width = std::min(width, width_ - x);
  height = std::min(height, height_ - y);
  if (width <= 0 || height <= 0) return;
  // The maximum request length is counted in 4-byte units; 64 bytes are left for the request
  // header. E.g. 65535 units give 262076 bytes, and a 200-pixel row of 800 bytes allows 327 rows
  // per request.
  const size_t max_bytes = size_t{xcb_get_maximum_request_length(conn_)} * 4 - 64;
  // At least one row is sent per request, even when a single row is larger than the limit.
  const int rows_per_put = std::max(1, static_cast<int>(max_bytes / (size_t(width) * 4)));
  std::vector<uint32_t> strip;
  for (int row = 0; row < height; row += rows_per_put) {
    const int rows = std::min(rows_per_put, height - row);
    strip.resize(size_t(width) * rows);
    for (int r = 0; r < rows; ++r) {
      // put_image takes tightly packed rows, so each row of the sub-rectangle is copied out of
      // pixels_ into the strip.
      std::copy_n(pixels_.begin() + size_t(y + row + r) * width_ + x, width, strip.begin() + size_t(r) * width);
    }
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<uint16_t>(width),
                  static_cast<uint16_t>(rows), static_cast<int16_t>(x), static_cast<int16_t>(y + row), 0, 24,
                  static_cast<uint32_t>(strip.size() * 4), reinterpret_cast<const uint8_t*>(strip.data()));
  }
  // Flushed so the requests leave now; callers that need the result drawn call sync.
  xcb_flush(conn_);
}

void TestWindow::repaint(int x, int y, int width, int height) {
  // Called from the event thread on Expose and from redraw; mutex_ keeps pixels_ and its size
  // consistent while it is being sent.
  std::lock_guard lock(mutex_);
  put_pixels_locked(x, y, width, height);
}

void TestWindow::fill(Rgb colour) { fill_rect(0, 0, width(), height(), colour); }

void TestWindow::fill_rect(int x, int y, int width, int height, Rgb colour) {
  {
    std::lock_guard lock(mutex_);
    const uint32_t v = pack(colour);
    // Only the part inside the window is written to pixels_; rows and columns outside it are
    // skipped.
    for (int row = std::max(0, y); row < std::min(height_, y + height); ++row) {
      for (int col = std::max(0, x); col < std::min(width_, x + width); ++col) pixels_[size_t(row) * width_ + col] = v;
    }
    put_pixels_locked(x, y, width, height);
  }
  // sync waits outside mutex_ so that the event thread can still take the lock to handle an Expose
  // during the round trip.
  sync();
}

void TestWindow::draw_pattern(uint32_t seed) {
  {
    std::lock_guard lock(mutex_);
    for (int row = 0; row < height_; ++row) {
      for (int col = 0; col < width_; ++col) pixels_[size_t(row) * width_ + col] = pack(pattern_pixel(seed, col, row));
    }
    put_pixels_locked(0, 0, width_, height_);
  }
  sync();
}

Rgb TestWindow::painted(int x, int y) const {
  std::lock_guard lock(mutex_);
  // Reads pixels_, not the screen; (x, y) must lie inside the current width and height, as it is
  // not checked.
  return unpack(pixels_[size_t(y) * width_ + x]);
}

void TestWindow::move(int x, int y) {
  const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  // Values go in mask-bit order, X before Y; a managed window may still be moved by its window
  // manager.
  xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  sync();
}

void TestWindow::resize(int width, int height) {
  const uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  sync();
}

void TestWindow::map() {
  xcb_map_window(conn_, window_);
  sync();
}

void TestWindow::unmap() {
  xcb_unmap_window(conn_, window_);
  sync();
}

xcb_atom_t TestWindow::atom(const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void TestWindow::set_wm_class(const std::string& instance, const std::string& cls) {
  // WM_CLASS holds two NUL-terminated strings, the instance and then the class: "term" and "Term"
  // give "term\0Term\0", 10 bytes.
  std::string value = instance + '\0' + cls + '\0';
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(value.size()), value.data());
  sync();
}

void TestWindow::set_title(const std::string& title) {
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      static_cast<uint32_t>(title.size()), title.data());
  sync();
}

void TestWindow::set_pid(uint32_t pid) {
  // One 32-bit CARDINAL value.
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  sync();
}

void TestWindow::redraw() {
  repaint(0, 0, width(), height());
  sync();
}

void TestWindow::sync() {
  // GetInputFocus is used only for its reply: once it arrives, the server has handled every
  // earlier request on this connection. The reply is freed right away.
  Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

// Every state change notifies changed_, and the predicate is checked under mutex_; false means the
// timeout passed first.
template <class Pred>
bool TestWindow::wait_for(Pred pred, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

bool TestWindow::wait_exposed(int count, int timeout_ms) {
  return wait_for([&] { return exposures_ >= count; }, timeout_ms);
}

bool TestWindow::wait_mapped(bool mapped, int timeout_ms) {
  return wait_for([&] { return mapped_ == mapped; }, timeout_ms);
}

bool TestWindow::wait_width(int width, int timeout_ms) {
  // width_ changes only when the event thread handles a ConfigureNotify, so this waits for the
  // notification, not for the request.
  return wait_for([&] { return width_ == width; }, timeout_ms);
}

int TestWindow::width() const {
  std::lock_guard lock(mutex_);
  return width_;
}

int TestWindow::height() const {
  std::lock_guard lock(mutex_);
  return height_;
}

std::optional<xcb_window_t> active_window() {
  // Opens a separate connection for the query, so it does not touch any window's event thread;
  // with no connection the result is nullopt.
  auto conn = X11Connection::open();
  if (!conn) return std::nullopt;
  return get_active_window(conn->get(), conn->root());
}

}  // namespace ostrel::test
