#pragma once
// Bridge operations on the browser window and on the program itself.

#include "common/json.h"
#include "common/result.h"
#include "runtime/engine_slot.h"

namespace ostrel {

// "appVersion": the program's version.
Result<Json> op_app_version(BridgeContext& context, const Json& params);

}  // namespace ostrel
