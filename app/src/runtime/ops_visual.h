#pragma once
// The visual finders of a desktop macro: a stored template image or a solid
// colour on the screen, answered as finder results in screen points.

#include "common/json.h"
#include "common/result.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

// "imageSearch": the template file of the files folder on the screen.
Result<Json> op_image_search(BridgeContext& context, const Json& params);

// "colorSearch": regions of one colour, in reading order.
Result<Json> op_color_search(BridgeContext& context, const Json& params);

}  // namespace ostrel
