#pragma once
// The step lists of the mouse and wheel methods, built from their parameters
// before anything is injected.

#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "input/input_actions.h"

namespace ostrel {

// An integer parameter: integers as they are, fractions cut toward zero and
// saturated, NaN as 0; "bad_params: missing or non-numeric '{key}'" otherwise.
Result<int64_t> coordinate_param(const Json& params, std::string_view key);

// send_mouse_event: a move to (x, y), then the steps of the event type.
Result<InputActions> mouse_event_actions(const Json& params);

// send_mouse_wheel_event: pixels with unit "pixel" (at most 1000000 each way),
// whole notches without (at most 10000 each way).
Result<InputActions> mouse_wheel_actions(const Json& params);

}  // namespace ostrel
