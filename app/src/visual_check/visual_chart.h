#pragma once
// The browser extension's requests about the reference chart: show it for
// 30 s with a nonce, ask whether the window has drawn it, capture the display
// under the window, hide it. While the chart is shown no macro run starts.

#include <chrono>
#include <cstdint>

#include "common/json.h"
#include "common/result.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// How long one "show" keeps the chart up.
inline constexpr std::chrono::seconds kChartShowTime{30};

// The request {"action", "nonce"} of extension client `owner` (0 for a
// connection without one): a status object, the capture answer, or the
// refusal text. The second form takes the time to judge expiry by.
Result<Json> visual_chart_action(SharedState& state, uint64_t owner, const Json& message);
Result<Json> visual_chart_action(SharedState& state, uint64_t owner, const Json& message, MonotonicTime now);

}  // namespace ostrel
