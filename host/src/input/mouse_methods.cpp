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

Result<double> pixel_delta(const std::optional<double>& delta, std::string_view key) {
  if (delta && std::isfinite(*delta) && std::fabs(*delta) <= kPixelLimit) return *delta;
  return Error::bad_params("'" + std::string(key) + "' must be a finite number between -1000000 and 1000000");
}

// The whole-notch form reaches as far as the pixel form: its limit at 100
// pixels a notch. Without a bound one request could turn the wheel for hours.
constexpr int64_t kNotchLimit = 10000;

// Beyond the limit a delta is refused, so cutting it toward zero through a
// double reads every number as the integer form would.
Result<int32_t> notch_delta(const std::optional<double>& delta, std::string_view key) {
  if (!delta) return missing_number_error(key);
  const int64_t n = saturate_to_i64(std::trunc(*delta));
  if (n < -kNotchLimit || n > kNotchLimit) {
    return Error::bad_params("'" + std::string(key) + "' must be a number of notches between -10000 and 10000");
  }
  return static_cast<int32_t>(n);
}

// A number member as a double; none when it is missing or no number.
std::optional<double> number_member(const Json& params, std::string_view key) {
  const Json* value = json_member(params, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

HostReply run(const Status& done) {
  if (!done) return done.error();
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

Result<MouseEvent> read_mouse_event(const Json& params) {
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
  return MouseEvent{*type, *button, low32(*x), low32(*y)};
}

Result<InputActions> mouse_event_actions(const Json& params) {
  auto event = read_mouse_event(params);
  if (!event) return event.error();
  return mouse_event_steps(event->type, event->button, event->x, event->y);
}

Status send_mouse_event(const MouseEvent& event, std::stop_token stop) {
  return run_input_actions(mouse_event_steps(event.type, event.button, event.x, event.y), std::move(stop));
}

int32_t event_coordinate(double value) { return low32(saturate_to_i64(std::trunc(value))); }

Status click_at(uint64_t button_number, double x, double y, std::stop_token stop) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto button = mouse_button(static_cast<int64_t>(std::min(button_number, kMax)));
  if (!button) return button.error();
  if (!std::isfinite(x)) return missing_number_error("x");
  if (!std::isfinite(y)) return missing_number_error("y");
  return send_mouse_event(MouseEvent{MouseEventType::Click, *button, event_coordinate(x), event_coordinate(y)},
                          std::move(stop));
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

Result<InputActions> wheel_turn_actions(const WheelTurn& turn) {
  using A = InputAction;
  InputActions list;
  if (turn.unit == WheelUnit::Pixel) {
    auto dx = pixel_delta(turn.delta_x, "deltaX");
    if (!dx) return dx.error();
    auto dy = pixel_delta(turn.delta_y, "deltaY");
    if (!dy) return dy.error();
    if (*dx != 0 || *dy != 0) push_input_action(list, A::WheelPixels{*dx, *dy});
    return list;
  }
  auto dx = notch_delta(turn.delta_x, "deltaX");
  if (!dx) return dx.error();
  auto dy = notch_delta(turn.delta_y, "deltaY");
  if (!dy) return dy.error();
  // The legacy protocol names the axes the other way round: deltaX turns the
  // vertical wheel.
  if (*dx != 0) push_input_action(list, A::WheelVertical{*dx});
  if (*dy != 0) push_input_action(list, A::WheelHorizontal{*dy});
  return list;
}

Status send_mouse_wheel(const WheelTurn& turn, std::stop_token stop) {
  auto actions = wheel_turn_actions(turn);
  if (!actions) return actions.error();
  return run_input_actions(*actions, std::move(stop));
}

Result<WheelTurn> read_wheel_turn(const Json& params) {
  WheelTurn turn;
  if (const Json* unit = json_member(params, "unit")) {
    if (!unit->is_string() || unit->get_ref<const std::string&>() != "pixel") {
      return Error::bad_params("wheel unit must be 'pixel' or omitted for the legacy protocol");
    }
    turn.unit = WheelUnit::Pixel;
  }
  turn.delta_x = number_member(params, "deltaX");
  turn.delta_y = number_member(params, "deltaY");
  return turn;
}

Result<InputActions> mouse_wheel_actions(const Json& params) {
  auto turn = read_wheel_turn(params);
  if (!turn) return turn.error();
  return wheel_turn_actions(*turn);
}

HostReply send_mouse_event_method(const Json& params, std::stop_token stop) {
  auto event = read_mouse_event(params);
  if (!event) return event.error();
  return run(send_mouse_event(*event, std::move(stop)));
}

HostReply send_mouse_wheel_event_method(const Json& params, std::stop_token stop) {
  auto turn = read_wheel_turn(params);
  if (!turn) return turn.error();
  return run(send_mouse_wheel(*turn, std::move(stop)));
}

HostReply get_mouse_position_method(const Json&) {
  auto position = desktop_backend()->pointer_position();
  if (!position) return position.error();
  return Json{{"x", position->x}, {"y", position->y}};
}

HostReply get_screen_backing_scale_factor_method(const Json&) { return Json(1.0); }

HostReply get_foreground_window_method(const Json&) { return Json(nullptr); }

}  // namespace ostrel
