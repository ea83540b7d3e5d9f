#pragma once
// The visual compatibility chart's answer to an extension's "visual_chart"
// request. The app does not show the chart yet: every request is refused
// as one the chart is not ready for.

#include <cstdint>

#include "common/json.h"
#include "common/result.h"

namespace ostrel {

struct SharedState;

// The request of connection `owner`; a result object, or the refusal.
Result<Json> visual_chart_action(SharedState& state, uint64_t owner, const Json& message);

}  // namespace ostrel
