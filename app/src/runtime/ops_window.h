#pragma once
// Bridge operations on the browser window: focus, move, size and rectangle,
// and the minimise this program does not offer.

#include "common/json.h"
#include "common/result.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

// "windowFocus": {"focused": true} once the browser is in front.
Result<Json> op_window_focus(BridgeContext& context, const Json& params);
// "windowMove": {x, y} of the outer top-left corner; the host's reply.
Result<Json> op_window_move(BridgeContext& context, const Json& params);
// "windowResize": {width, height} of the page; the page size afterwards.
Result<Json> op_window_resize(BridgeContext& context, const Json& params);
// "windowRect": the browser window's outer rectangle.
Result<Json> op_window_rect(BridgeContext& context, const Json& params);
// "windowMinimize": not offered in this program.
Result<Json> op_window_minimize(BridgeContext& context, const Json& params);

}  // namespace ostrel
