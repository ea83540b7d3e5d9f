#include "input/mouse_methods.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "backend/desktop_backend.h"
#include "backend/input_backend.h"
#include "common/numbers.h"

namespace ostrel {
namespace {

Error missing_number_error(std::string_view key) {
  return Error{ErrorKind::bad_params, "missing or non-numeric '" + std::string(key) + "'"};
}

Result<int64_t> integer_param(const Json& params, std::string_view key) {
  const Json* value = json_member(params, key);
  std::optional<int64_t> n;
  if (value != nullptr) n = json_to_i64_truncated(*value);
  if (!n) return missing_number_error(key);
  return *n;
}

constexpr double kPixelLimit = 1000000.0;

Result<double> pixel_param(const Json& params, std::string_view key) {
  const Json* value = json_member(params, key);
  if (value != nullptr && value->is_number()) {
    const double d = value->get<double>();
    if (std::isfinite(d) && std::fabs(d) <= kPixelLimit) return d;
  }
  return Error{ErrorKind::bad_params, "'" + std::string(key) + "' must be a finite number between -1000000 and 1000000"};
}

// The whole-notch form reaches as far as the pixel form: its limit at 100
// pixels a notch. Without a bound one request could turn the wheel for hours.
constexpr int64_t kNotchLimit = 10000;

Result<int32_t> notch_param(const Json& params, std::string_view key) {
  auto n = integer_param(params, key);
  if (!n) return n.error();
  if (*n < -kNotchLimit || *n > kNotchLimit) {
    return Error{ErrorKind::bad_params, "'" + std::string(key) + "' must be a number of notches between -10000 and 10000"};
  }
  return static_cast<int32_t>(*n);
}

HostReply run(const InputActions& actions) {
  if (auto s = run_input_actions(actions); !s) return s.error();
  return Json(true);
}

}  // namespace

Result<int64_t> coordinate_param(const Json& params, std::string_view key) { return integer_param(params, key); }

Result<MouseEventType> mouse_event_type(int64_t number) {
  if (number < 0) return Error{ErrorKind::bad_params, "'type' out of range"};
  if (number > 7) return Error{ErrorKind::bad_params, "unknown mouse event type " + std::to_string(number)};
  return static_cast<MouseEventType>(number);
}

Result<MouseButton> mouse_button(int64_t number) {
  if (number < 0) return Error{ErrorKind::bad_params, "'button' out of range"};
  if (number > 2) return Error{ErrorKind::bad_params, "unknown mouse button " + std::to_string(number)};
  return static_cast<MouseButton>(number);
}

Result<InputActions> mouse_event_actions(const Json& params) {
  auto type_number = integer_param(params, "type");
  if (!type_number) return type_number.error();
  auto type = mouse_event_type(*type_number);
  if (!type) return type.error();
  auto button_number = integer_param(params, "button");
  if (!button_number) return button_number.error();
  auto button = mouse_button(*button_number);
  if (!button) return button.error();
  auto x = coordinate_param(params, "x");
  if (!x) return x.error();
  auto y = coordinate_param(params, "y");
  if (!y) return y.error();
  return mouse_event_steps(*type, *button, low32(*x), low32(*y));
}

Status click_at(uint64_t button_number, double x, double y) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto button = mouse_button(static_cast<int64_t>(std::min(button_number, kMax)));
  if (!button) return button.error();
  if (!std::isfinite(x)) return missing_number_error("x");
  if (!std::isfinite(y)) return missing_number_error("y");
  const auto coordinate = [](double v) { return low32(saturate_to_i64(std::trunc(v))); };
  return run_input_actions(mouse_event_steps(MouseEventType::Click, *button, coordinate(x), coordinate(y)));
}

InputActions mouse_event_steps(MouseEventType type, MouseButton b, int32_t x, int32_t y) {
  using A = InputAction;
  using T = MouseEventType;
  InputActions list;
  push_input_action(list, A::MouseMove{x, y});
  auto click = [&] {
    push_input_action(list, A::ButtonDown{b});
    push_input_action(list, A::ButtonUp{b});
  };
  auto modified_click = [&](Modifier m) {
    push_input_action(list, A::ModifierDown{m});
    click();
    push_input_action(list, A::ModifierUp{m});
  };
  switch (type) {
    case T::Move: break;
    case T::Down: push_input_action(list, A::ButtonDown{b}); break;
    case T::Up: push_input_action(list, A::ButtonUp{b}); break;
    case T::Click: click(); break;
    case T::DoubleClick:
      click();
      push_input_action(list, A::SleepMs{10});
      click();
      break;
    case T::CtrlClick: modified_click(Modifier::Ctrl); break;
    case T::ShiftClick: modified_click(Modifier::Shift); break;
    case T::TripleClick:
      click();
      click();
      click();
      break;
  }
  return list;
}

Result<InputActions> mouse_wheel_actions(const Json& params) {
  using A = InputAction;
  InputActions list;
  if (const Json* unit = json_member(params, "unit")) {
    if (!unit->is_string() || unit->get_ref<const std::string&>() != "pixel") {
      return Error{ErrorKind::bad_params, "wheel unit must be 'pixel' or omitted for the legacy protocol"};
    }
    auto dx = pixel_param(params, "deltaX");
    if (!dx) return dx.error();
    auto dy = pixel_param(params, "deltaY");
    if (!dy) return dy.error();
    if (*dx != 0 || *dy != 0) push_input_action(list, A::WheelPixels{*dx, *dy});
    return list;
  }
  auto dx = notch_param(params, "deltaX");
  if (!dx) return dx.error();
  auto dy = notch_param(params, "deltaY");
  if (!dy) return dy.error();
  // The legacy protocol names the axes the other way round: deltaX turns the
  // vertical wheel.
  if (*dx != 0) push_input_action(list, A::WheelVertical{*dx});
  if (*dy != 0) push_input_action(list, A::WheelHorizontal{*dy});
  return list;
}

HostReply send_mouse_event_method(const Json& params) {
  auto actions = mouse_event_actions(params);
  if (!actions) return actions.error();
  return run(*actions);
}

HostReply send_mouse_wheel_event_method(const Json& params) {
  auto actions = mouse_wheel_actions(params);
  if (!actions) return actions.error();
  return run(*actions);
}

HostReply get_mouse_position_method(const Json&) {
  auto position = desktop_backend()->pointer_position();
  if (!position) return position.error();
  return Json{{"x", position->x}, {"y", position->y}};
}

HostReply get_screen_backing_scale_factor_method(const Json&) { return Json(1.0); }

HostReply get_foreground_window_method(const Json&) { return Json(nullptr); }

}  // namespace ostrel
