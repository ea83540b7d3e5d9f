#pragma once
// The "waitStill" bridge operation: waits for an area of the screen to hold
// still or to change (osr.desktop.waitStill and osr.desktop.waitChange).

#include "common/json.h"
#include "common/result.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

Result<Json> op_wait_still(BridgeContext& context, const Json& params);

}  // namespace ostrel
