#pragma once
// Bridge operations that make real input for a desktop macro: mouse moves,
// presses, releases and clicks at screen points, the wheel, typed text and
// held keys.

#include "common/json.h"
#include "common/result.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

// "tMove", "tDown", "tUp", "tClick": {x, y, scope?, button?} in screen points.
Result<Json> op_t_move(BridgeContext& context, const Json& params);
Result<Json> op_t_down(BridgeContext& context, const Json& params);
Result<Json> op_t_up(BridgeContext& context, const Json& params);
Result<Json> op_t_click(BridgeContext& context, const Json& params);

// "tWheel": {deltaX, deltaY} in pixels.
Result<Json> op_t_wheel(BridgeContext& context, const Json& params);

// "tType": types {text}, key tokens included.
Result<Json> op_t_type(BridgeContext& context, const Json& params);

// "keyDown" and "keyUp": press and leave down, or release, the keys of {text}.
Result<Json> op_key_down(BridgeContext& context, const Json& params);
Result<Json> op_key_up(BridgeContext& context, const Json& params);

}  // namespace ostrel
