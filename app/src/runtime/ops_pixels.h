#pragma once
// Screen pixels for a desktop macro: the colours of a small area, the capture
// facts of the latest read, and screenshots saved into the files folder.

#include "common/json.h"
#include "common/result.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

// "pixels": one "#rrggbb" per pixel of an area of at most 16384 captured pixels.
Result<Json> op_pixels(BridgeContext& context, const Json& params);

// "lastCapture": the capture facts of the latest finder or pixel read.
Result<Json> op_last_capture(BridgeContext& context, const Json& params);

// "shotArea": a crop of the screen as a PNG in the files folder; answers its name.
Result<Json> op_shot_area(BridgeContext& context, const Json& params);

// "shotDesktop": the display as a PNG in the files folder; answers its name.
Result<Json> op_shot_desktop(BridgeContext& context, const Json& params);

}  // namespace ostrel
