#include "runtime/ops_wait.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/rect_params.h"
#include "overlay/overlay.h"
#include "runtime/bridge_params.h"
#include "runtime/capture_mapping.h"
#include "runtime/finder_results.h"
#include "runtime/sliced_wait.h"
#include "shared/shared_state.h"

namespace ostrel {

Result<Json> op_wait_still(BridgeContext& context, const Json& params) {
  const Json* area_value = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("area"); it != params.end()) area_value = &*it;
  }
  auto area = parse_area_param(area_value, "osr.desktop.waitStill");
  if (!area) return Error{area.error()};
  if (!area->has_value()) {
    return Error{"osr.desktop.waitStill: pass the area to watch — {x, y, width, height} in screen px"};
  }
  const ScreenArea& watched = **area;

  const bool change = params.is_object() && params.value("until", Json()) == Json("change");
  const std::string name = change ? "osr.desktop.waitChange" : "osr.desktop.waitStill";

  double timeout_s = read_number_param(params, "timeout").value_or(15.0);
  if (!(timeout_s > 0.0)) timeout_s = 15.0;
  const uint64_t total_ms = std::max<uint64_t>(seconds_to_ms(timeout_s), 200);
  const double interval = std::max(read_number_param(params, "interval").value_or(20.0), 20.0);

  Json host_params = {{"area", rect_json(area_to_capture_rect(watched))},
                      {"until", change ? "change" : "still"},
                      {"timeoutMs", total_ms},
                      {"intervalMs", whole_part(interval)}};
  if (auto still_ms = read_number_param(params, "stillMs")) {
    host_params["stillMs"] = whole_part(std::max(std::round(*still_ms), 100.0));
  }

  maybe_show_display_border(context);
  if (animations_on(*context.state)) overlay_show_search_area(rect_json(watched));

  auto reply = sliced_wait_for_still(*context.state, change ? "the area to change" : "the area to hold still",
                               std::move(host_params), total_ms);
  if (!reply) return Error{reply.error()};
  const Json waited = reply->value("elapsedMs", Json(0));
  const bool done = reply->value(change ? "changed" : "stilled", Json(false)) == Json(true);
  if (done) return Json{{"waitedMs", waited}};
  if (params.is_object() && params.value("required", Json()) == Json(false)) {
    return Json{{"waitedMs", waited}, {"timedOut", true}};
  }
  return Error{name + ": the area " + (change ? "did not change" : "kept changing") + " within " +
               message_number(timeout_s) + "s"};
}

}  // namespace ostrel
