#include "platform/x11/xtest_input.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "desktop/input_action_text.h"
#include "desktop/keysyms.h"
#include "common/deadline_call.h"
#include "common/named_thread.h"
#include "common/overloaded.h"
#include "common/stop_error.h"
#include "common/text.h"
#include "desktop/wheel_remainder.h"

namespace ostrel {
namespace {

constexpr uint32_t kReturn = 0xff0d;
constexpr uint32_t kTab = 0xff09;
constexpr uint8_t kMappingKeyboard = XCB_MAPPING_KEYBOARD;
constexpr uint8_t kMappingModifier = XCB_MAPPING_MODIFIER;

std::string keysym_text(uint32_t keysym) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "keysym 0x%x", keysym);
  return buf;
}

uint32_t upper_latin(uint32_t keysym) { return keysym >= 'a' && keysym <= 'z' ? keysym - 'a' + 'A' : keysym; }

// The keysym a character is typed with. Line feed and tab press the keys that
// make them in a text field.
uint32_t x11_char_keysym(uint32_t c) {
  if (c == '\n') return kReturn;
  if (c == '\t') return kTab;
  return char_keysym(c);
}

}  // namespace

std::bitset<256> SharedFlags::get() const {
  std::bitset<256> flags;
  for (size_t i = 0; i < flags.size(); ++i) flags[i] = test(i);
  return flags;
}

std::bitset<256> SharedFlags::take() {
  std::bitset<256> flags;
  for (size_t word = 0; word < words_.size(); ++word) {
    const uint64_t bits = words_[word].exchange(0);
    for (size_t i = 0; i < 64; ++i) flags[word * 64 + i] = ((bits >> i) & 1) != 0;
  }
  return flags;
}

// ---- The facility ----

namespace {

// Whether the server offers XTEST in a version that fakes input.
Status has_xtest(const X11Connection& conn) {
  const xcb_query_extension_reply_t* ext = x11_extension_data(conn.get(), X11Extension::Test);
  if (ext == nullptr || !ext->present) return Error::general("the X server has no XTEST extension");
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_test_get_version_reply_t> version(
      xcb_test_get_version_reply(conn.get(), xcb_test_get_version(conn.get(), 2, 2), &raw));
  XcbPtr<xcb_generic_error_t> error(raw);
  if (!version) {
    if (error) return Error::general(xcb_error_text(*error));
    return Error::general(xcb_connection_error_text(xcb_connection_has_error(conn.get())));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<X11InputLibrary>> X11InputLibrary::create(WaitClock& clock, std::stop_token stop,
                                                                 std::chrono::milliseconds limit) {
  auto conn = X11Connection::open_within(limit, std::move(stop), has_xtest);
  if (!conn) return conn.error();
  return std::unique_ptr<X11InputLibrary>(new X11InputLibrary(std::move(*conn), clock));
}

bool X11InputLibrary::broken() const { return conn_.broken(); }

void X11InputLibrary::fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  const xcb_window_t root = type == XCB_MOTION_NOTIFY ? conn_.root() : xcb_window_t{XCB_NONE};
  xcb_test_fake_input(conn_.get(), type, detail, XCB_CURRENT_TIME, root, x, y, 0);
  unsynced_ = true;
}

void X11InputLibrary::read_events() {
  // Errors of earlier requests and map changes come in as events.
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_.get())) {
    const uint8_t type = event->response_type & 0x7f;
    if (event->response_type == 0) {
      if (!pending_error_) pending_error_ = xcb_error_text(*reinterpret_cast<xcb_generic_error_t*>(event));
    } else if (type == XCB_MAPPING_NOTIFY) {
      const auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
      if (m->request == kMappingKeyboard || m->request == kMappingModifier) mapping_notified_ = true;
    }
    std::free(event);
  }
}

Status X11InputLibrary::sync() {
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(conn_.get(), xcb_get_input_focus(conn_.get()), &raw));
  XcbPtr<xcb_generic_error_t> error(raw);
  if (int code = xcb_connection_has_error(conn_.get()); code != 0) return Error::general(xcb_connection_error_text(code));
  // The server has now handled every key and mapping sent: clients can see them from here on.
  unsynced_ = false;
  const auto now = clock_.now();
  for (auto& b : borrowed_) {
    if (b.touched) b.last_used = now;
    b.touched = false;
  }
  if (keys_unsynced_) last_key_ = now;
  keys_unsynced_ = false;
  read_events();
  if (!pending_error_ && error) pending_error_ = xcb_error_text(*error);
  if (pending_error_) {
    std::string text = std::move(*pending_error_);
    pending_error_.reset();
    return Error::general(std::move(text));
  }
  return {};
}

Status X11InputLibrary::load_keymap() {
  xcb_connection_t* c = conn_.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const uint8_t min = setup->min_keycode;
  const uint8_t max = setup->max_keycode;
  const auto count = static_cast<uint8_t>(max - min + 1);
  auto map_cookie = xcb_get_keyboard_mapping(c, min, count);
  auto mod_cookie = xcb_get_modifier_mapping(c);
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(c, map_cookie, &raw));
  XcbPtr<xcb_generic_error_t> map_error(raw);
  raw = nullptr;
  XcbPtr<xcb_get_modifier_mapping_reply_t> mods(xcb_get_modifier_mapping_reply(c, mod_cookie, &raw));
  XcbPtr<xcb_generic_error_t> mod_error(raw);
  if (!map || !mods) {
    if (int code = xcb_connection_has_error(c); code != 0) return Error::general(xcb_connection_error_text(code));
    if (map_error) return Error::general(xcb_error_text(*map_error));
    if (mod_error) return Error::general(xcb_error_text(*mod_error));
    return Error::general("cannot read the keyboard map");
  }

  min_keycode_ = min;
  max_keycode_ = max;
  per_keycode_ = map->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(map.get());
  keymap_.assign(syms, syms + length);

  modifier_keys_.reset();
  shift_keys_.clear();
  const xcb_keycode_t* mod_codes = xcb_get_modifier_mapping_keycodes(mods.get());
  const int per_modifier = mods->keycodes_per_modifier;
  for (int row = 0; row < 8; ++row) {
    for (int i = 0; i < per_modifier; ++i) {
      const xcb_keycode_t kc = mod_codes[row * per_modifier + i];
      if (kc == 0) continue;
      modifier_keys_.set(kc);
      if (row == 0) shift_keys_.push_back(kc);
    }
  }

  index_.clear();
  spare_.clear();
  for (int kc = min; kc <= max; ++kc) {
    const auto code = static_cast<uint8_t>(kc);
    index_keycode(code);
    const size_t base = static_cast<size_t>(kc - min) * static_cast<size_t>(per_keycode_);
    const bool empty = per_keycode_ == 0 || std::all_of(keymap_.begin() + static_cast<std::ptrdiff_t>(base),
                                                        keymap_.begin() + static_cast<std::ptrdiff_t>(base) + per_keycode_,
                                                        [](uint32_t s) { return s == 0; });
    const bool lent = std::any_of(borrowed_.begin(), borrowed_.end(), [&](const Borrowed& b) { return b.keycode == code; });
    if (empty && !lent && !modifier_keys_.test(code)) spare_.push_back(code);
  }
  keymap_stale_ = false;
  return {};
}

// Adds a keycode's unshifted and shifted keysyms to the index; unshifted
// places win over shifted ones, lower keycodes over higher.
void X11InputLibrary::index_keycode(uint8_t keycode) {
  if (per_keycode_ == 0 || keycode < min_keycode_ || keycode > max_keycode_) return;
  const size_t base = static_cast<size_t>(keycode - min_keycode_) * static_cast<size_t>(per_keycode_);
  const uint32_t plain = keymap_[base];
  uint32_t shifted = per_keycode_ > 1 ? keymap_[base + 1] : 0;
  if (shifted == 0) shifted = upper_latin(plain);
  if (plain != 0) {
    auto it = index_.find(plain);
    if (it == index_.end() || it->second.shift) index_[plain] = Place{keycode, false};
  }
  if (shifted != 0 && shifted != plain) index_.try_emplace(shifted, Place{keycode, true});
}

void X11InputLibrary::map_keycode(uint8_t keycode, uint32_t keysym) {
  const xcb_keysym_t syms[2] = {keysym, keysym};
  xcb_change_keyboard_mapping(conn_.get(), 1, keycode, 2, syms);
  if (per_keycode_ > 0 && keycode >= min_keycode_ && keycode <= max_keycode_) {
    const size_t base = static_cast<size_t>(keycode - min_keycode_) * static_cast<size_t>(per_keycode_);
    std::fill_n(keymap_.begin() + static_cast<std::ptrdiff_t>(base), per_keycode_, 0u);
    for (int i = 0; i < std::min(per_keycode_, 2); ++i) keymap_[base + static_cast<size_t>(i)] = keysym;
  }
}

void X11InputLibrary::touch(uint8_t keycode) {
  for (auto& b : borrowed_) {
    if (b.keycode == keycode) b.touched = true;
  }
}

Status X11InputLibrary::pause(WaitClock::duration d) { return pause_until(clock_.now() + d); }

Status X11InputLibrary::pause_until(WaitClock::time_point due) {
  if (stop_.stop_requested()) return stop_error();
  const auto now = clock_.now();
  if (now >= due) return {};
  if (!clock_.sleep_unless_stopped(stop_, due - now)) return stop_error();
  return {};
}

Status X11InputLibrary::await_quiet_keys() {
  if (keys_unsynced_) {
    if (auto s = sync(); !s) return s;
  }
  return pause_until(last_key_ ? *last_key_ + kQuietBeforeMapping : clock_.now());
}

Result<uint8_t> X11InputLibrary::borrow_spare(uint32_t keysym) {
  uint8_t keycode = 0;
  if (!spare_.empty()) {
    if (auto s = await_quiet_keys(); !s) return s.error();
    keycode = spare_.back();
    spare_.pop_back();
    borrowed_.push_back(Borrowed{keycode, keysym, clock_.now(), true});
  } else {
    // Every spare keycode is lent: map the one left alone longest to this
    // character, once clients have had time to read what it typed.
    if (auto s = sync(); !s) return s.error();
    auto oldest = borrowed_.end();
    for (auto it = borrowed_.begin(); it != borrowed_.end(); ++it) {
      if (held_.test(it->keycode)) continue;
      if (oldest == borrowed_.end() || it->last_used < oldest->last_used) oldest = it;
    }
    if (oldest == borrowed_.end()) {
      return Error::general("no spare keycode is free to type " + keysym_text(keysym) + " (the keyboard map has no key for it)");
    }
    if (auto s = pause_until(oldest->last_used + kKeymapSettle); !s) return s.error();
    if (auto s = await_quiet_keys(); !s) return s.error();
    if (auto it = index_.find(oldest->keysym); it != index_.end() && it->second.keycode == oldest->keycode) {
      index_.erase(it);
    }
    oldest->keysym = keysym;
    oldest->touched = true;
    keycode = oldest->keycode;
  }
  map_keycode(keycode, keysym);
  index_[keysym] = Place{keycode, false};
  return keycode;
}

Result<X11InputLibrary::Place> X11InputLibrary::place_of(uint32_t keysym) {
  if (keymap_stale_) {
    if (auto s = load_keymap(); !s) return s.error();
  }
  if (auto it = index_.find(keysym); it != index_.end()) return it->second;
  auto keycode = borrow_spare(keysym);
  if (!keycode) return keycode.error();
  return Place{*keycode, false};
}

bool X11InputLibrary::shift_held() const {
  return std::any_of(shift_keys_.begin(), shift_keys_.end(), [&](uint8_t kc) { return held_.test(kc); });
}

void X11InputLibrary::send_key(const Place& place, Press press) {
  keys_unsynced_ = true;
  const bool shift = place.shift && !shift_keys_.empty() && !shift_held();
  const uint8_t shift_key = shift ? shift_keys_.front() : 0;
  if (press == Press::Up) {
    touch(place.keycode);
    fake(XCB_KEY_RELEASE, place.keycode);
    held_.reset(place.keycode);
    return;
  }
  touch(place.keycode);
  if (shift) fake(XCB_KEY_PRESS, shift_key);
  fake(XCB_KEY_PRESS, place.keycode);
  if (press == Press::Click) {
    fake(XCB_KEY_RELEASE, place.keycode);
  } else {
    held_.set(place.keycode);
    batch_keys_.set(place.keycode);
  }
  if (shift) fake(XCB_KEY_RELEASE, shift_key);
}

Status X11InputLibrary::key_keysym(uint32_t keysym, Press press) {
  auto place = place_of(keysym);
  if (!place) return place.error();
  send_key(*place, press);
  return sync();
}

Status X11InputLibrary::key_char(uint32_t c, Press press) { return key_keysym(x11_char_keysym(c), press); }

Status X11InputLibrary::type_text(std::string_view utf8) {
  size_t unanswered = 0;
  for (char32_t c : utf8_code_points(utf8)) {
    if (stop_.stop_requested()) {
      (void)sync();
      return stop_error();
    }
    auto place = place_of(x11_char_keysym(static_cast<uint32_t>(c)));
    if (!place) {
      (void)sync();
      return place.error();
    }
    send_key(*place, Press::Click);
    // A round trip now and then keeps what the server has not read small:
    // the typing never waits to write (a server that stopped answering
    // fills the socket), so every key sent so far is whole on the
    // connection, and the end's releases can follow it there.
    if (++unanswered == kKeysPerRoundTrip) {
      unanswered = 0;
      if (auto s = sync(); !s) return s;
    }
  }
  return sync();
}

Status X11InputLibrary::move_pointer(int32_t x, int32_t y) {
  constexpr int32_t lo = std::numeric_limits<int16_t>::min();
  constexpr int32_t hi = std::numeric_limits<int16_t>::max();
  if (x < lo || x > hi || y < lo || y > hi) {
    return Error::general("invalid coordinates (" + std::to_string(x) + ", " + std::to_string(y) +
                 "): X11 positions range from -32768 to 32767");
  }
  fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
  // The pointer query is the move's round trip: its answer comes after the
  // server has handled the motion, and after any error the motion caused.
  // Then it waits (briefly) until the server reports the pointer where it
  // was sent; the step counts as done either way.
  constexpr int kArrivalPolls = 100;
  constexpr int kArrivalSlack = 2;
  for (int i = 0; i < kArrivalPolls; ++i) {
    auto at = pointer_position();
    if (!at) return i == 0 ? Status{at.error()} : Status{};
    if (i == 0) {
      unsynced_ = false;
      read_events();
      if (pending_error_) {
        std::string text = std::move(*pending_error_);
        pending_error_.reset();
        return Error::general(std::move(text));
      }
    }
    if (std::abs(at->first - x) <= kArrivalSlack && std::abs(at->second - y) <= kArrivalSlack) return {};
    clock_.sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

Result<std::pair<int32_t, int32_t>> X11InputLibrary::pointer_position() {
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(conn_.get(), xcb_query_pointer(conn_.get(), conn_.root()), &raw));
  XcbPtr<xcb_generic_error_t> error(raw);
  if (!reply) {
    if (error) return Error::general(xcb_error_text(*error));
    return Error::general(xcb_connection_error_text(xcb_connection_has_error(conn_.get())));
  }
  return std::pair<int32_t, int32_t>{reply->root_x, reply->root_y};
}

Status X11InputLibrary::button(uint8_t button, Press press) {
  if (press != Press::Up) fake(XCB_BUTTON_PRESS, button);
  if (press != Press::Down) fake(XCB_BUTTON_RELEASE, button);
  if (press == Press::Down) {
    buttons_held_.set(button);
    batch_buttons_.set(button);
  } else {
    buttons_held_.reset(button);
  }
  return sync();
}

Status X11InputLibrary::click_button(uint8_t button, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    fake(XCB_BUTTON_PRESS, button);
    fake(XCB_BUTTON_RELEASE, button);
  }
  return sync();
}

bool X11InputLibrary::begin_batch(std::stop_token stop) {
  stop_ = std::move(stop);
  batch_keys_.reset();
  batch_buttons_.reset();
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn_.get())) {
    if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
      const auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
      if (m->request == kMappingKeyboard || m->request == kMappingModifier) mapping_notified_ = true;
    }
    std::free(event);
  }
  pending_error_.reset();
  if (mapping_notified_) {
    keymap_stale_ = true;
    mapping_notified_ = false;
  }
  if (conn_.broken()) return false;
  if (keymap_stale_) (void)load_keymap();
  return true;
}

void X11InputLibrary::prepare_keysyms(const std::vector<uint32_t>& keysyms) {
  if (keymap_stale_ && !load_keymap()) return;
  bool mapped = false;
  for (uint32_t keysym : keysyms) {
    if (spare_.empty() || stop_.stop_requested()) break;
    if (index_.contains(keysym)) continue;
    mapped = borrow_spare(keysym).ok() || mapped;
  }
  if (mapped) (void)sync();
}

void X11InputLibrary::give_back_used_before(WaitClock::time_point until) {
  std::vector<Borrowed> returning;
  std::erase_if(borrowed_, [&](const Borrowed& b) {
    if (held_.test(b.keycode) || b.touched || b.last_used > until) return false;
    returning.push_back(b);
    return true;
  });
  if (returning.empty()) return;
  const xcb_keysym_t none[2] = {0, 0};
  for (const auto& b : returning) {
    xcb_change_keyboard_mapping(conn_.get(), 1, b.keycode, 2, none);
    if (per_keycode_ > 0 && b.keycode >= min_keycode_ && b.keycode <= max_keycode_) {
      const size_t base = static_cast<size_t>(b.keycode - min_keycode_) * static_cast<size_t>(per_keycode_);
      std::fill_n(keymap_.begin() + static_cast<std::ptrdiff_t>(base), per_keycode_, 0u);
    }
    if (auto it = index_.find(b.keysym); it != index_.end() && it->second.keycode == b.keycode) index_.erase(it);
    spare_.push_back(b.keycode);
  }
  std::sort(spare_.begin(), spare_.end());
  (void)sync();
}

void X11InputLibrary::end_batch() {
  // Stamps the keycodes of the batch, in case its last step failed before
  // its round trip. A batch whose steps all ended in one has nothing to wait for.
  if (unsynced_ || keys_unsynced_) (void)sync();
  pending_error_.reset();
  stop_ = {};
}

void X11InputLibrary::release_batch_presses() {
  const std::bitset<256> keys = held_.get() & batch_keys_;
  const std::bitset<256> buttons = buttons_held_.get() & batch_buttons_;
  if (keys.none() && buttons.none()) return;
  for (size_t code = 0; code < keys.size(); ++code) {
    if (!keys.test(code)) continue;
    const auto keycode = static_cast<uint8_t>(code);
    keys_unsynced_ = true;
    touch(keycode);
    fake(XCB_KEY_RELEASE, keycode);
    held_.reset(code);
  }
  for (size_t button = 0; button < buttons.size(); ++button) {
    if (!buttons.test(button)) continue;
    fake(XCB_BUTTON_RELEASE, static_cast<uint8_t>(button));
    buttons_held_.reset(button);
  }
  (void)sync();
}

bool X11InputLibrary::release_everything_held() {
  const std::bitset<256> keys = held_.take();
  const std::bitset<256> buttons = buttons_held_.take();
  for (size_t code = 0; code < keys.size(); ++code) {
    if (keys.test(code)) fake(XCB_KEY_RELEASE, static_cast<uint8_t>(code));
  }
  for (size_t button = 0; button < buttons.size(); ++button) {
    if (buttons.test(button)) fake(XCB_BUTTON_RELEASE, static_cast<uint8_t>(button));
  }
  if (!unsynced_.load()) return false;
  xcb_flush(conn_.get());
  return !conn_.broken();
}

int X11InputLibrary::socket_fd() const { return xcb_get_file_descriptor(conn_.get()); }

std::optional<WaitClock::time_point> X11InputLibrary::next_give_back() const {
  std::optional<WaitClock::time_point> next;
  for (const auto& b : borrowed_) {
    if (held_.test(b.keycode)) continue;
    const auto due = b.last_used + kKeymapSettle;
    if (!next || due < *next) next = due;
  }
  return next;
}

std::optional<WaitClock::time_point> X11InputLibrary::give_back_idle() {
  if (borrowed_.empty()) return std::nullopt;
  (void)sync();
  if (conn_.broken()) return std::nullopt;
  give_back_used_before(clock_.now() - kKeymapSettle);
  pending_error_.reset();
  return next_give_back();
}

void X11InputLibrary::give_back_all() {
  if (borrowed_.empty()) return;
  (void)sync();
  if (conn_.broken()) return;
  std::optional<WaitClock::time_point> last;
  for (const auto& b : borrowed_) {
    if (!held_.test(b.keycode) && (!last || b.last_used > *last)) last = b.last_used;
  }
  if (!last) return;
  if (const auto now = clock_.now(); now < *last + kKeymapSettle) clock_.sleep_for(*last + kKeymapSettle - now);
  give_back_used_before(*last);
  pending_error_.reset();
}

// ---- The process-wide instance ----

namespace {

struct LibrarySlot {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool creating = false;  // a batch creates the instance, without the mutex
  std::shared_ptr<X11InputLibrary> library;
};

LibrarySlot& library_slot() {
  static auto* slot = new LibrarySlot();
  return *slot;
}

std::shared_ptr<X11InputLibrary> current_library() {
  auto& slot = library_slot();
  std::lock_guard lock(slot.mutex);
  return slot.library;
}

// Gives borrowed keycodes back once typing has left them alone, on a thread
// of its own that runs only while some are lent.
struct KeymapRestorer {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<WaitClock::time_point> due;
  bool running = false;
};

KeymapRestorer& keymap_restorer() {
  static auto* restorer = new KeymapRestorer();
  return *restorer;
}

void restorer_main() {
  auto& r = keymap_restorer();
  std::unique_lock lock(r.mutex);
  for (;;) {
    if (!r.due) {
      r.running = false;
      return;
    }
    // The process-wide library keeps its times on the steady wait clock,
    // whose time the condition variable waits for; a nearer due wakes it.
    if (steady_wait_clock().now() < *r.due) {
      r.wake.wait_until(lock, *r.due);
      continue;
    }
    r.due.reset();
    lock.unlock();
    std::optional<WaitClock::time_point> next;
    if (auto library = current_library()) {
      std::lock_guard input(input_mutex());
      next = library->give_back_idle();
    }
    lock.lock();
    if (next && (!r.due || *next < *r.due)) r.due = next;
  }
}

void schedule_give_back(std::optional<WaitClock::time_point> due) {
  if (!due) return;
  auto& r = keymap_restorer();
  std::lock_guard lock(r.mutex);
  if (!r.due || *due < *r.due) r.due = due;
  if (!r.running) {
    // Without the thread the keycodes go back at the end of the process.
    r.running = start_named_thread("keymap-restore", restorer_main).ok();
  }
  r.wake.notify_one();
}

// At the end of the process, keycodes still lent go back once clients have
// had time to read them; the server keeps a map after its client has gone.
constexpr auto kExitGiveBackLimit = X11InputLibrary::kKeymapSettle + std::chrono::milliseconds(500);

void give_back_at_exit() { give_back_lent_keycodes_within(kExitGiveBackLimit); }

constexpr uint8_t kButtonLeft = 1;
constexpr uint8_t kButtonMiddle = 2;
constexpr uint8_t kButtonRight = 3;

uint8_t x11_button(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return kButtonLeft;
    case MouseButton::Right: return kButtonRight;
    case MouseButton::Middle: return kButtonMiddle;
  }
  return kButtonLeft;
}

uint32_t x11_key_keysym(const Key& key) {
  if (key.kind == Key::Kind::F) return key.value >= 1 && key.value <= 14 ? 0xffbd + key.value : 0xffcc;
  return named_key_keysym(key.kind);
}

Status key_step(X11InputLibrary& lib, const Key& key, X11InputLibrary::Press press) {
  if (uint32_t sym = x11_key_keysym(key)) return lib.key_keysym(sym, press);
  return lib.key_char(key_character(key), press);
}

// The keysyms a batch types, in order.
std::vector<uint32_t> batch_keysyms(const InputActions& actions) {
  std::vector<uint32_t> out;
  auto add_key = [&](const Key& key) {
    const uint32_t sym = x11_key_keysym(key);
    out.push_back(sym != 0 ? sym : x11_char_keysym(key_character(key)));
  };
  for (const auto& action : actions) {
    if (const auto* t = std::get_if<InputAction::TypeText>(&action.step)) {
      for (char32_t c : utf8_code_points(t->text)) out.push_back(x11_char_keysym(static_cast<uint32_t>(c)));
    } else if (const auto* k = std::get_if<InputAction::KeyTap>(&action.step)) {
      add_key(k->key);
    } else if (const auto* d = std::get_if<InputAction::KeyDown>(&action.step)) {
      add_key(d->key);
    }
  }
  return out;
}

Status wheel(X11InputLibrary& lib, int32_t n, uint8_t negative_button, uint8_t positive_button) {
  if (repetitions(n) == 0) return {};
  return lib.click_button(n < 0 ? negative_button : positive_button, repetitions(n));
}

Status wheel_pixels_step(const InputAction::WheelPixels& w, const std::stop_token& stop) {
  const WheelNotches n = wheel_pixels_to_notches(w.delta_x, w.delta_y);
  if (n.x == 0 && n.y == 0) return {};
  auto extra = X11InputLibrary::create(steady_wait_clock(), stop);
  if (!extra) {
    restore_wheel_remainder(n.previous);
    if (extra.error().is(ErrorKind::stopped)) return extra.error();
    return Error::wrap(ErrorKind::input_backend_unavailable, extra.error());
  }
  Status s = wheel(**extra, n.x, 6, 7);
  if (s) s = wheel(**extra, n.y, 4, 5);
  if (!s) {
    restore_wheel_remainder(n.previous);
    return Error::wrap(ErrorKind::input_failed, s.error());
  }
  return {};
}

Status x11_step(X11InputLibrary& lib, const InputAction& action) {
  using A = InputAction;
  using P = X11InputLibrary::Press;
  if (const auto* w = std::get_if<A::WheelPixels>(&action.step)) return wheel_pixels_step(*w, lib.stop_token());
  Status s = std::visit(
      Overloaded{
          [&](const A::MouseMove& m) -> Status {
            return lib.move_pointer(m.x, m.y);
          },
          [&](const A::ButtonDown& b) { return lib.button(x11_button(b.button), P::Down); },
          [&](const A::ButtonUp& b) { return lib.button(x11_button(b.button), P::Up); },
          [&](const A::ModifierDown& m) { return lib.key_keysym(modifier_keysym(m.modifier), P::Down); },
          [&](const A::ModifierUp& m) { return lib.key_keysym(modifier_keysym(m.modifier), P::Up); },
          [&](const A::KeyTap& k) { return key_step(lib, k.key, P::Click); },
          [&](const A::KeyDown& k) { return key_step(lib, k.key, P::Down); },
          [&](const A::KeyUp& k) { return key_step(lib, k.key, P::Up); },
          [&](const A::TypeText& t) { return lib.type_text(t.text); },
          [&](const A::WheelVertical& w) { return wheel(lib, w.notches, 4, 5); },
          [&](const A::WheelHorizontal& w) { return wheel(lib, w.notches, 6, 7); },
          [&](const A::WheelPixels&) -> Status { return {}; },
          [&](const A::SleepMs& sleep) -> Status {
            if (sleep.ms <= 0) return {};
            return lib.pause(std::chrono::milliseconds(sleep.ms));
          },
      },
      action.step);
  if (!s && s.error().is(ErrorKind::stopped)) return s;
  if (!s) return Error::wrap(ErrorKind::input_failed, input_action_text(action), s.error());
  return {};
}

}  // namespace

Result<std::shared_ptr<X11InputLibrary>> with_input_library(std::stop_token stop) {
  auto& slot = library_slot();
  std::unique_lock lock(slot.mutex);
  if (!slot.changed.wait(lock, stop, [&slot] { return !slot.creating; })) return stop_error();
  if (slot.library && !slot.library->broken()) return slot.library;
  // The connection may wait on a server that stopped answering: meanwhile
  // the slot stays free for those that only look at it.
  slot.creating = true;
  lock.unlock();
  auto created = X11InputLibrary::create(steady_wait_clock(), stop);
  std::shared_ptr<X11InputLibrary> library;
  if (created) {
    library = std::move(*created);
    // A button left down by an earlier instance or another program would
    // turn the first moves into drags.
    for (uint8_t b : {kButtonLeft, kButtonRight, kButtonMiddle}) (void)library->button(b, X11InputLibrary::Press::Up);
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { std::atexit(give_back_at_exit); });
  }
  lock.lock();
  slot.creating = false;
  if (library) slot.library = library;
  lock.unlock();
  slot.changed.notify_all();
  if (!library) return created.error();
  return library;
}

void forget_input_library(const std::shared_ptr<X11InputLibrary>& library) {
  auto& slot = library_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.library == library) slot.library.reset();
}

void give_back_lent_keycodes_within(std::chrono::milliseconds limit) {
  auto library = current_library();
  if (!library) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  (void)call_with_deadline(
      "keymap-return",
      [library, deadline] {
        std::unique_lock input(input_mutex(), std::defer_lock);
        if (input.try_lock_until(deadline)) library->give_back_all();
        return true;
      },
      deadline, {}, ThreadOptions{.exit = ThreadExit::left_running});
}

Status release_x11_input_past_exit(const std::function<Status(int connection)>& keep_open,
                                   std::chrono::milliseconds limit) {
  auto released = call_with_deadline(
      "input-at-exit",
      [keep_open]() -> Status {
        auto library = current_library();
        if (!library || !library->release_everything_held()) return {};
        return keep_open(library->socket_fd());
      },
      std::chrono::steady_clock::now() + limit, {}, ThreadOptions{.exit = ThreadExit::left_running});
  if (released.value) return std::move(*released.value);
  return {};
}

std::timed_mutex& input_mutex() {
  static auto* mutex = new std::timed_mutex();
  return *mutex;
}

Status run_x11_input_actions(const InputActions& actions, std::stop_token stop) {
  // A connection whose server went away (say, the X server restarted) is
  // noticed before the first step and replaced once.
  for (int attempt = 0;; ++attempt) {
    auto library = with_input_library(stop);
    if (!library && library.error().is(ErrorKind::stopped)) return library.error();
    if (!library) return Error::wrap(ErrorKind::input_backend_unavailable, library.error());
    X11InputLibrary& lib = **library;
    std::unique_lock lock(input_mutex());
    if (!lib.begin_batch(stop) && attempt == 0) {
      forget_input_library(*library);
      continue;
    }
    lib.prepare_keysyms(batch_keysyms(actions));
    Status result;
    for (const auto& action : actions) {
      result = lib.stop_requested() ? Status{stop_error()} : x11_step(lib, action);
      if (!result) break;
    }
    if (!result && result.error().is(ErrorKind::stopped)) lib.release_batch_presses();
    lib.end_batch();
    const auto due = lib.next_give_back();
    lock.unlock();
    schedule_give_back(due);
    return result;
  }
}

}  // namespace ostrel
