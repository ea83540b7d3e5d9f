/*
 * Turns the JSON arguments of bridge operations into areas, points, numbers and durations, with
 * each error message starting with the caller's label. It also finds the scale and origin of the
 * display under a screen point. Every display lookup goes through run_display_list, which passes
 * the run's stop token when the calling thread's context has a bridge with state.
 * area_display_scale falls back to the first display, then to a default DisplayScale, so callers
 * always get a value. The border flag lives in the BridgeContext, so the border is asked for at
 * most once per context.
 */
#include "runtime/bridge_params.h"

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "overlay/overlay.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// The member `primary` when it is a number, else `alias`.
std::optional<double> member_or_alias(const Json& object, std::string_view primary, std::string_view alias) {
  // The primary name wins whenever it holds a number, so {"left": 5, "x": 9} gives 5. A
  // non-numeric "left" falls through to "x".
  if (auto value = json_number_member(object, primary)) return value;
  return json_number_member(object, alias);
}

DisplayScale scale_of(const DisplayRect& display) {
  return DisplayScale{usable_scale(display), display.x, display.y};
}

}  // namespace

Result<std::optional<ScreenArea>> parse_area_param(const Json* value, std::string_view label) {
  // A null pointer and a JSON null both succeed with no area; neither is an error.
  if (value == nullptr || value->is_null()) return std::optional<ScreenArea>{};
  if (!value->is_object()) {
    return Error::general(std::string(label) + ": area must be a match from a finder or a rect {x, y, width, height}");
  }
  const Json* rect = value;
  // A finder match carries its rectangle under `rect`. Only an object there replaces the value;
  // otherwise the value itself is read as the rect.
  if (auto it = value->find("rect"); it != value->end() && it->is_object()) rect = &*it;
  const auto x = member_or_alias(*rect, "left", "x");
  const auto y = member_or_alias(*rect, "top", "y");
  const auto width = member_or_alias(*rect, "width", "w");
  const auto height = member_or_alias(*rect, "height", "h");
  // The negated comparisons also reject a NaN width or height, because NaN > 0 is false.
  if (!x || !y || !width || !height || !(*width > 0.0) || !(*height > 0.0)) {
    return Error::general(std::string(label) + ": area needs numeric x, y, width, height");
  }
  return std::optional<ScreenArea>{ScreenArea{*x, *y, *width, *height}};
}

Result<ScreenPoint> parse_point_param(const Json& params, std::string_view label) {
  const auto x = read_number_param(params, "x");
  const auto y = read_number_param(params, "y");
  // Infinity and NaN are rejected as well as absent or non-numeric members.
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) {
    return Error::general(std::string(label) + ": need finite (x, y)");
  }
  return ScreenPoint{*x, *y};
}

bool reply_flag(const Json& reply, std::string_view key) {
  const Json* value = json_member(reply, key);
  // A string "true" or the number 1 gives false; only a JSON boolean true counts.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

void settle(SharedState& state, std::chrono::milliseconds duration) { state.clock->sleep_for(duration); }

std::optional<double> read_number_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  return json_number_member(params, key);
}

std::optional<double> read_seconds_param(std::optional<double> given_ms, const Json& params) {
  if (given_ms) return given_ms;
  // An explicit given_ms wins even when params also has seconds. Otherwise {"seconds": 1.5} gives
  // 1500.
  if (auto seconds = read_number_param(params, "seconds")) return *seconds * 1000.0;
  return std::nullopt;
}

bool animations_on(SharedState& state) { return settings_snapshot(state).playDesktopAnimations; }

void maybe_show_display_border(BridgeContext& context) {
  // The flag is set only after the border is shown. With animations off, later calls check the
  // settings again and can still show it once they are turned on.
  if (context.display_border_shown) return;
  if (!animations_on(*context.state)) return;
  overlay_show_display_border();
  context.display_border_shown = true;
}

std::optional<DisplayRect> display_containing_point(const std::vector<DisplayRect>& displays, double px, double py) {
  for (const DisplayRect& d : displays) {
    // The ranges are half-open, so a shared edge belongs to the next display. A display at x 0
    // with width 1920 holds x 1919.5 but not x 1920.
    if (d.x <= px && px < d.x + d.width && d.y <= py && py < d.y + d.height) return d;
  }
  return std::nullopt;
}

std::vector<DisplayRect> run_display_list() {
  const RunThreadContext& here = run_thread_context();
  // Off a run thread, or without state, there is no stop token to pass.
  if (!here.bridge || !here.bridge->state) return cached_display_list();
  return cached_display_list(run_stop_token(*here.bridge->state));
}

DisplayScale area_display_scale(double px, double py) {
  const std::vector<DisplayRect> displays = run_display_list();
  if (displays.empty()) return DisplayScale{};
  if (auto holding = display_containing_point(displays, px, py)) return scale_of(*holding);
  return scale_of(displays.front());
}

DisplayScale display_scale_for_rect(const ScreenArea& area) {
  // For the area {100, 200, 50, 40}, the looked-up point is (125, 220).
  return area_display_scale(area.x + area.width * 0.5, area.y + area.height * 0.5);
}

DisplayScale display_scale_at_origin() { return area_display_scale(0.0, 0.0); }

// Returns the message std::system_category gives for this number.
std::string display_to_string(int error_number) { return std::system_category().message(error_number); }


}  // namespace ostrel
