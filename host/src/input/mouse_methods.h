#pragma once
// The mouse, wheel and pointer methods. Their step lists are built from the
// parameters before anything is injected.

#include <cstdint>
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

// A click of the button numbered `button` at (x, y), read as send_mouse_event
// reads its parameters: fractions cut toward zero, low 32 bits kept; a
// coordinate that is not finite counts as missing.
Status click_at(uint64_t button, double x, double y);

// An integer parameter: integers as they are, fractions cut toward zero and
// saturated, NaN as 0; "bad_params: missing or non-numeric '{key}'" otherwise.
Result<int64_t> coordinate_param(const Json& params, std::string_view key);

// send_mouse_event: a move to (x, y), then the steps of the event type.
Result<InputActions> mouse_event_actions(const Json& params);

// send_mouse_wheel_event: pixels with unit "pixel" (at most 1000000 each way),
// whole notches without (at most 10000 each way).
Result<InputActions> mouse_wheel_actions(const Json& params);

HostReply send_mouse_event_method(const Json& params);
HostReply send_mouse_wheel_event_method(const Json& params);
HostReply get_mouse_position_method(const Json& params);
HostReply get_screen_backing_scale_factor_method(const Json& params);
HostReply get_foreground_window_method(const Json& params);

}  // namespace ostrel
