#pragma once
// The call context of a browser macro that calls a desktop macro: where the
// calling page lies on the screen, as the browser measured it, turned into
// screen points before the run starts.

#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "system/display_list.h"

namespace ostrel {

// Maps the context's `area` (physical pixels) to screen points through the
// display list, sets `scope` to "desktop" and, with a `viewportArea` width,
// `scale` to screen points per page pixel; other members pass through. A
// desktop context without an area becomes {"scope": "desktop"}. Errors:
// "Missing measured browser area", "Browser area must have positive dimensions".
Result<Json> viewport_area_to_screen(Json context);

// The same against the given display list.
Result<Json> viewport_area_to_screen(Json context, const std::vector<DisplayRect>& displays);

}  // namespace ostrel
