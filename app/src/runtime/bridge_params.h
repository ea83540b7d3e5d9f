#pragma once
// What many bridge operations share: the area and point arguments, number
// and duration readers, display lookups, the once-per-run display border and
// the plain host call.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_reply.h"
#include "common/json.h"
#include "common/result.h"
#include "image/rect.h"
#include "system/display_list.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

// An area of the screen in screen points; width and height are above 0.
using ScreenArea = RectF64;

// A display's scale (1.0 when the display reports none) and origin.
struct DisplayScale {
  double scale = 1.0;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const DisplayScale&) const = default;
};

// Reads an area argument: a rect {x, y, width, height} (or left, top, w, h),
// or a finder result through its `rect` member. Null or absent: no area.
// Errors begin with `label`.
Result<std::optional<ScreenArea>> parse_area_param(const Json* value, std::string_view label);

// The finite `x` and `y` members of params.
Result<ScreenPoint> parse_point_param(const Json& params, std::string_view label);

// A numeric member as a 64-bit float; none when params is no object or the
// member is absent or not a number.
std::optional<double> read_number_param(const Json& params, std::string_view key);

// Whether a reply member is the boolean true.
bool reply_flag(const Json& reply, std::string_view key);

// Gives the window manager and the browser time to act on a change, on the
// state's wait clock.
void settle(SharedState& state, std::chrono::milliseconds duration);

// `given` when it holds a duration; else `seconds` × 1000; else none.
std::optional<double> read_seconds_param(std::optional<double> given_ms, const Json& params);

// Whether the settings ask for desktop animations (marks, search areas, cues).
bool animations_on(SharedState& state);

// Asks for the display border once per run while desktop animations are on.
void maybe_show_display_border(BridgeContext& context);

// The first display on which the point lies, or none.
std::optional<DisplayRect> display_containing_point(const std::vector<DisplayRect>& displays, double px, double py);

// The display list for the run on this thread: a Stop of the run ends a wait
// for a fresh list (the list as it was comes back). Off a run's thread, as
// cached_display_list.
std::vector<DisplayRect> run_display_list();

// The scale and origin of the display under a point (the first display when
// none holds it; scale 1.0 and origin (0, 0) for an empty list).
DisplayScale area_display_scale(double px, double py);
// The same for the area's centre.
DisplayScale display_scale_for_rect(const ScreenArea& area);
// The same for the screen origin.
DisplayScale display_scale_at_origin();

// The system's text for a failed file operation's error number.
std::string display_to_string(int error_number);

}  // namespace ostrel
