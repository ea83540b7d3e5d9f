/*
 * One operation serves both osr.desktop.waitStill and osr.desktop.waitChange, chosen by until:
 * "change". It converts the screen area to a capture-pixel rect and bounds the timeout, the
 * interval and stillMs. It then runs the still wait under the run's stop token with a status
 * reporter. The answer is waitedMs when the condition is reached, waitedMs with timedOut when
 * required is false, and an error otherwise.
 */
#include "runtime/ops_wait.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/numbers.h"
#include "common/rect_params.h"
#include "overlay/overlay.h"
#include "runtime/bridge_params.h"
#include "runtime/capture_mapping.h"
#include "runtime/finder_results.h"
#include "runtime/wait_status.h"
#include "shared/shared_state.h"
#include "watch/still_wait.h"

namespace ostrel {
namespace {

// The host's bounds on the pause between two looks and on the time an area
// must hold still.
constexpr uint64_t kLongestStillIntervalMs = 1000;
constexpr uint64_t kLongestStillMs = 30000;

}  // namespace

Result<Json> op_wait_still(BridgeContext& context, const Json& params) {
  // Stays null when params is not an object or has no "area".
  const Json* area_value = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("area"); it != params.end()) area_value = &*it;
  }
  auto area = parse_area_param(area_value, "osr.desktop.waitStill");
  if (!area) return area.error();
  if (!area->has_value()) {
    return Error::general("osr.desktop.waitStill: pass the area to watch — {x, y, width, height} in screen px");
  }
  const ScreenArea& watched = **area;

  // Only the exact string "change" selects change mode; anything else waits for stillness.
  const bool change = params.is_object() && params.value("until", Json()) == Json("change");
  const std::string name = change ? "osr.desktop.waitChange" : "osr.desktop.waitStill";

  double timeout_s = read_number_param(params, "timeout").value_or(15.0);
  // A zero, negative or NaN timeout falls back to 15 s.
  if (!(timeout_s > 0.0)) timeout_s = 15.0;
  // The timeout is at least 200 ms, so a timeout of 0.05 s becomes 200 ms.
  const uint64_t total_ms = std::max<uint64_t>(seconds_to_ms(timeout_s), 200);
  // The interval is at least 20 ms here and at most 1000 ms below: 5 becomes 20 and 5000 becomes
  // 1000.
  const double interval = std::max(read_number_param(params, "interval").value_or(20.0), 20.0);

  const CaptureRect rect = area_to_capture_rect(watched);
  StillWaitRequest request;
  // Each coordinate saturates into the uint32_t range before it reaches the watcher.
  request.area = RectU32{saturate_to_u32(rect.x), saturate_to_u32(rect.y), saturate_to_u32(rect.width),
                         saturate_to_u32(rect.height)};
  request.until_change = change;
  request.timeout_ms = static_cast<int64_t>(std::min<uint64_t>(total_ms, std::numeric_limits<int64_t>::max()));
  request.interval_ms = static_cast<int64_t>(std::min<uint64_t>(whole_part(interval), kLongestStillIntervalMs));
  // stillMs is rounded and kept within 100..30000: 40 becomes 100 and 45000 becomes 30000. When it
  // is absent, the request's own default stands.
  if (auto still_ms = read_number_param(params, "stillMs")) {
    request.still_ms = static_cast<int64_t>(
        std::clamp<uint64_t>(whole_part(std::max(std::round(*still_ms), 100.0)), 100, kLongestStillMs));
  }

  maybe_show_display_border(context);
  if (animations_on(*context.state)) overlay_show_search_area(rect_json(watched));

  SharedState& state = *context.state;
  Result<StillWaitResult> waited = [&] {
    WaitStatus status(state, change ? "the area to change" : "the area to hold still", total_ms, kStillWaitNoteMs);
    return run_still_wait(request, *state.clock, run_stop_token(state), status.reporter());
  }();
  if (!waited) return waited.error();
  if (waited->reached) return Json{{"waitedMs", waited->elapsed_ms}};
  // Only an explicit required: false turns the timeout into a normal answer.
  if (params.is_object() && params.value("required", Json()) == Json(false)) {
    return Json{{"waitedMs", waited->elapsed_ms}, {"timedOut", true}};
  }
  // An area may have been still all along: the time it must hold still did not fit in the timeout.
  if (!change && request.still_ms > 0 && total_ms < static_cast<uint64_t>(request.still_ms)) {
    // For example, stillMs 5000 with a 2 s timeout gives 2000 < 5000, so this message is given
    // instead of "kept changing".
    return Error::general(name + ": the area cannot hold still for stillMs " + std::to_string(request.still_ms) +
                          " ms within the timeout of " + message_number(timeout_s) + "s: give a longer timeout");
  }
  return Error::general(name + ": the area " + (change ? "did not change" : "kept changing") + " within " +
               message_number(timeout_s) + "s");
}

}  // namespace ostrel
