#pragma once
// The mouse, wheel and pointer methods. Their step lists are built from the
// parameters before anything is injected.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/host_reply.h"
#include "desktop/input_actions.h"
#include "common/json.h"
#include "common/result.h"

namespace ostrel {

// The event types of send_mouse_event, by their numbers.
enum class MouseEventType : uint8_t { Move, Down, Up, Click, DoubleClick, CtrlClick, ShiftClick, TripleClick };

// Checked numbers as a request gives them: "bad_params: 'type' out of
// range", "bad_params: unknown mouse event type {n}", "bad_params: 'button'
// out of range", "bad_params: unknown mouse button {n}".
Result<MouseEventType> mouse_event_type(int64_t number);
Result<MouseButton> mouse_button(int64_t number);

// A move to (x, y), then the steps of the event type.
InputActions mouse_event_steps(MouseEventType type, MouseButton button, int32_t x, int32_t y);

// One send_mouse_event.
struct MouseEvent {
  MouseEventType type = MouseEventType::Move;
  MouseButton button = MouseButton::Left;
  int32_t x = 0;
  int32_t y = 0;
};

// Runs the event's steps. A stop ends a wait for the user's consent.
Status send_mouse_event(const MouseEvent& event, std::stop_token stop = {});

// A coordinate as send_mouse_event reads a fractional number: cut toward
// zero (saturated to 64 bits), the low 32 bits kept; NaN is 0.
int32_t event_coordinate(double value);

// A click of the button numbered `button` at (x, y), read as send_mouse_event
// reads its parameters: fractions cut toward zero, low 32 bits kept; a
// coordinate that is not finite counts as missing.
Status click_at(uint64_t button, double x, double y, std::stop_token stop = {});

// An integer parameter: integers as they are, fractions cut toward zero and
// saturated, NaN as 0; "bad_params: missing or non-numeric '{key}'" otherwise.
Result<int64_t> coordinate_param(const Json& params, std::string_view key);

// send_mouse_event's "type", "button", "x" and "y".
Result<MouseEvent> read_mouse_event(const Json& params);
// Its steps: a move to (x, y), then the steps of the event type.
Result<InputActions> mouse_event_actions(const Json& params);

// One send_mouse_wheel_event: pixels (at most 1000000 each way), or whole
// notches (at most 10000 each way). A delta that is missing or no number is
// none, which the checks refuse.
enum class WheelUnit : uint8_t { Notch, Pixel };
struct WheelTurn {
  WheelUnit unit = WheelUnit::Notch;
  std::optional<double> delta_x;
  std::optional<double> delta_y;
};
// The checked steps; errors name the first bad delta: "bad_params: '{key}'
// must be a finite number between -1000000 and 1000000" (pixels),
// "bad_params: missing or non-numeric '{key}'" or "bad_params: '{key}' must
// be a number of notches between -10000 and 10000" (notches).
Result<InputActions> wheel_turn_actions(const WheelTurn& turn);
// Checks and runs the turn; a stop ends a wait for the user's consent.
Status send_mouse_wheel(const WheelTurn& turn, std::stop_token stop = {});

// send_mouse_wheel_event's "unit" ("pixel" or absent), "deltaX" and "deltaY".
Result<WheelTurn> read_wheel_turn(const Json& params);
// Its checked steps.
Result<InputActions> mouse_wheel_actions(const Json& params);

HostReply send_mouse_event_method(const Json& params, std::stop_token stop);
HostReply send_mouse_wheel_event_method(const Json& params, std::stop_token stop);
HostReply get_mouse_position_method(const Json& params);
HostReply get_screen_backing_scale_factor_method(const Json& params);
HostReply get_foreground_window_method(const Json& params);

}  // namespace ostrel
