#include "platform/wayland/portal_input_actions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/keysyms.h"
#include "common/overloaded.h"
#include "common/text.h"
#include "desktop/wheel_remainder.h"
#include "platform/wayland/portal.h"

namespace ostrel {
namespace {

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
double pointer_scale(const PortalSession& session, const std::function<double()>& default_scale) {
  std::optional<CastFrame> frame;
  if (auto slot = active_stream_slot()) frame = slot->copy();
  if (!frame) frame = last_cast_frame();
  if (frame && session.stream_width > 0) return frame->width / session.stream_width;
  return default_scale();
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
                       const std::function<double()>& default_scale, const InputAction& action) {
  using A = InputAction;
  return std::visit(
      Overloaded{
          [&](const A::MouseMove& m) -> Status {
            double f = pointer_scale(session, default_scale);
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
            for (char32_t c : utf8_code_points(t.text)) {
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
            if (s.ms > 0) portal_clock().sleep_for(std::chrono::milliseconds(s.ms));
            return {};
          },
      },
      action.step);
}

}  // namespace

Status run_portal_input_actions(const InputActions& actions, const std::function<double()>& default_scale,
                                std::stop_token stop) {
  auto portal = portal_service();
  std::unique_lock lock(portal_session_mutex());
  auto session = ensure_portal_session(lock, std::move(stop));
  if (!session) return session.error();
  HeldInputs held;
  for (const auto& action : actions) {
    if (auto s = run_portal_step(*portal, *session, held, default_scale, action); !s) {
      held.release_all(*portal, *session);
      // A failed call may mean the session is gone; the next user makes a new one.
      session_cache().reset();
      return s;
    }
  }
  return {};
}

}  // namespace ostrel
