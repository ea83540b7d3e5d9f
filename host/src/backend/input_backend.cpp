#include "backend/input_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "backend/capture_backend.h"
#include "backend/portal.h"
#include "backend/x11_input.h"
#include "capture/displays.h"

namespace ostrel {
namespace {

struct RemainderCell {
  std::mutex mutex;
  WheelRemainder value;
};

RemainderCell& remainder_cell() {
  static auto* cell = new RemainderCell();
  return *cell;
}

int32_t saturate_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// |n| repetitions; the most negative value counts as nothing, as it has no
// positive counterpart.
uint32_t repetitions(int32_t n) {
  if (n == std::numeric_limits<int32_t>::min()) return 0;
  return static_cast<uint32_t>(n < 0 ? -n : n);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// ---- Wayland path ----

constexpr int32_t kLinuxButtonLeft = 0x110;

// What a batch has pressed and not yet released, so that a batch cut short
// can let go of it: a modifier left held would stay down on the desktop.
class HeldInputs {
 public:
  void pressed(bool button, int32_t code) {
    if (std::find(held_.begin(), held_.end(), Held{button, code}) == held_.end()) held_.push_back({button, code});
  }
  void released(bool button, int32_t code) { std::erase(held_, Held{button, code}); }
  // Latest first; failures are ignored, the batch has failed already.
  void release_all(PortalService& portal, const PortalSession& session) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->button) {
        (void)portal.notify_int_pair_call(session, "NotifyPointerButton", it->code, 0);
      } else {
        (void)portal.notify_keyboard_keysym(session, it->code, 0);
      }
    }
    held_.clear();
  }

 private:
  struct Held {
    bool button;
    int32_t code;
    bool operator==(const Held&) const = default;
  };
  std::vector<Held> held_;
};

// Physical pixels per stream unit: from the frame size of the running (or
// last) stream, else the default display's scale.
double pointer_scale(const PortalSession& session) {
  std::optional<CastFrame> frame;
  if (auto slot = active_stream_slot()) frame = slot->copy();
  if (!frame) frame = last_cast_frame();
  if (frame && session.stream_width > 0) return frame->width / session.stream_width;
  auto display = resolve_display(std::nullopt);
  return display ? display->scale : 1.0;
}

Status portal_key(PortalService& portal, const PortalSession& session, HeldInputs& held, uint32_t keysym,
                  bool press, bool release) {
  const auto sym = static_cast<int32_t>(keysym);
  if (press) {
    if (auto s = portal.notify_keyboard_keysym(session, sym, 1); !s) return s;
    held.pressed(false, sym);
  }
  if (release) {
    if (auto s = portal.notify_keyboard_keysym(session, sym, 0); !s) return s;
    held.released(false, sym);
  }
  return {};
}

Status portal_button(PortalService& portal, const PortalSession& session, HeldInputs& held, MouseButton button,
                     bool press) {
  const int32_t code = kLinuxButtonLeft + static_cast<int32_t>(button);
  if (auto s = portal.notify_int_pair_call(session, "NotifyPointerButton", code, press ? 1 : 0); !s) return s;
  if (press) {
    held.pressed(true, code);
  } else {
    held.released(true, code);
  }
  return {};
}

Status portal_axis(PortalService& portal, const PortalSession& session, uint32_t axis, int32_t n) {
  const int32_t step = n > 0 ? 1 : -1;
  for (uint32_t i = 0, count = repetitions(n); i < count; ++i) {
    if (auto s = portal.notify_pointer_axis_discrete(session, axis, step); !s) return s;
  }
  return {};
}

Status run_portal_step(PortalService& portal, const PortalSession& session, HeldInputs& held,
                       const InputAction& action) {
  using A = InputAction;
  return std::visit(
      Overloaded{
          [&](const A::MouseMove& m) -> Status {
            double f = pointer_scale(session);
            if (!(f > 0) || !std::isfinite(f)) f = 1.0;
            double x = m.x / f;
            double y = m.y / f;
            if (session.stream_width > 0) x = std::clamp(x, 0.0, session.stream_width - 1);
            if (session.stream_height > 0) y = std::clamp(y, 0.0, session.stream_height - 1);
            return portal.notify_pointer_motion_absolute(session, x, y);
          },
          [&](const A::ButtonDown& b) { return portal_button(portal, session, held, b.button, true); },
          [&](const A::ButtonUp& b) { return portal_button(portal, session, held, b.button, false); },
          [&](const A::ModifierDown& m) {
            return portal_key(portal, session, held, modifier_keysym(m.modifier), true, false);
          },
          [&](const A::ModifierUp& m) {
            return portal_key(portal, session, held, modifier_keysym(m.modifier), false, true);
          },
          [&](const A::KeyTap& k) { return portal_key(portal, session, held, portal_key_keysym(k.key), true, true); },
          [&](const A::KeyDown& k) { return portal_key(portal, session, held, portal_key_keysym(k.key), true, false); },
          [&](const A::KeyUp& k) { return portal_key(portal, session, held, portal_key_keysym(k.key), false, true); },
          [&](const A::TypeText& t) -> Status {
            for (char32_t c : utf8_scalars(t.text)) {
              if (auto s = portal_key(portal, session, held, char_keysym(c), true, true); !s) return s;
            }
            return {};
          },
          [&](const A::WheelVertical& w) { return portal_axis(portal, session, 0, w.notches); },
          [&](const A::WheelHorizontal& w) { return portal_axis(portal, session, 1, w.notches); },
          [&](const A::WheelPixels& w) -> Status {
            const WheelNotches n = wheel_pixels_to_notches(w.delta_x, w.delta_y);
            Status s = portal_axis(portal, session, 1, n.x);
            if (s) s = portal_axis(portal, session, 0, n.y);
            if (!s) restore_wheel_remainder(n.previous);
            return s;
          },
          [&](const A::SleepMs& s) -> Status {
            if (s.ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            return {};
          },
      },
      action.step);
}

}  // namespace

WheelNotches wheel_pixels_to_notches(double delta_x, double delta_y) {
  auto& cell = remainder_cell();
  std::lock_guard lock(cell.mutex);
  WheelNotches out;
  out.previous = cell.value;
  const double ex = delta_x * 0.01 + cell.value.x;
  const double ey = delta_y * 0.01 + cell.value.y;
  out.x = saturate_to_i32(std::trunc(ex));
  out.y = saturate_to_i32(std::trunc(ey));
  cell.value = WheelRemainder{ex - out.x, ey - out.y};
  return out;
}

void restore_wheel_remainder(WheelRemainder remainder) {
  auto& cell = remainder_cell();
  std::lock_guard lock(cell.mutex);
  cell.value = remainder;
}

WheelRemainder current_wheel_remainder() {
  auto& cell = remainder_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

uint32_t modifier_keysym(Modifier modifier) {
  switch (modifier) {
    case Modifier::Ctrl: return 0xffe3;
    case Modifier::Alt: return 0xffe9;
    case Modifier::Shift: return 0xffe1;
    case Modifier::Meta: return 0xffeb;
  }
  return 0;
}

uint32_t char_keysym(uint32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x1000000 + c;
}

uint32_t named_key_keysym(Key::Kind kind) {
  using K = Key::Kind;
  switch (kind) {
    case K::Up: return 0xff52;
    case K::Right: return 0xff53;
    case K::Down: return 0xff54;
    case K::Left: return 0xff51;
    case K::PageUp: return 0xff55;
    case K::PageDown: return 0xff56;
    case K::Backspace: return 0xff08;
    case K::Delete: return 0xffff;
    case K::Enter: return 0xff0d;
    case K::Tab: return 0xff09;
    case K::Escape: return 0xff1b;
    case K::Home: return 0xff50;
    case K::End: return 0xff57;
    case K::Space: return 0x20;
    default: return 0;
  }
}

uint32_t key_character(const Key& key) {
  using K = Key::Kind;
  switch (key.kind) {
    case K::Digit: return '0' + key.value;
    case K::Letter:
    case K::Char: return key.value;
    case K::Comma: return ',';
    case K::Period: return '.';
    case K::Semicolon: return ';';
    case K::Minus: return '-';
    case K::Plus: return '+';
    case K::Slash: return '/';
    case K::NumpadAdd: return '+';
    case K::NumpadSubtract: return '-';
    default: return 0;
  }
}

uint32_t portal_key_keysym(const Key& key) {
  using K = Key::Kind;
  switch (key.kind) {
    case K::F: return 0xffbd + key.value;
    case K::NumpadAdd: return 0xffab;
    case K::NumpadSubtract: return 0xffad;
    default: break;
  }
  if (uint32_t sym = named_key_keysym(key.kind)) return sym;
  return char_keysym(key_character(key));
}

Status run_portal_input_actions(const InputActions& actions) {
  auto portal = portal_service();
  std::unique_lock lock(portal_session_mutex());
  auto session = ensure_portal_session(lock);
  if (!session) return Error{session.error()};
  HeldInputs held;
  for (const auto& action : actions) {
    if (auto s = run_portal_step(*portal, *session, held, action); !s) {
      held.release_all(*portal, *session);
      // A failed call may mean the session is gone; the next user makes a new one.
      session_cache().reset();
      return s;
    }
  }
  return {};
}

Status run_input_actions(const InputActions& actions) {
  if (actions.empty()) return {};
  if (is_wayland_session()) return run_portal_input_actions(actions);
  return run_x11_input_actions(actions);
}

}  // namespace ostrel
