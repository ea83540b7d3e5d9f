/*
 * Converts the page area the browser measured, in physical pixels, into screen points. The
 * one-argument overload uses run_display_list; the two-argument overload does the work. Each
 * corner is mapped on its own through the display that holds it in physical pixels, so an area
 * spanning displays with different scales takes its size from both.
 */
#include "runtime/call_context.h"

#include <cmath>
#include <optional>
#include <string>

#include "common/host_reply.h"
#include "common/rect_params.h"
#include "runtime/bridge_params.h"

namespace ostrel {
namespace {

struct Corner {
  double x = 0.0;
  double y = 0.0;
};

bool holds_physical(const DisplayRect& d, Corner c) {
  const double s = usable_scale(d);
  // Tests the display rectangle scaled into physical pixels, half-open. A display at x 1920 with
  // width 1920 and scale 2 covers physical x from 3840 up to 7680.
  return d.x * s <= c.x && c.x < (d.x + d.width) * s && d.y * s <= c.y && c.y < (d.y + d.height) * s;
}

// A corner in physical pixels to screen points, through the display that holds
// it (the first display when none does).
Corner to_screen_points(const std::vector<DisplayRect>& displays, Corner c) {
  if (displays.empty()) return c;
  const DisplayRect* display = &displays.front();
  for (const DisplayRect& d : displays) {
    if (holds_physical(d, c)) {
      display = &d;
      break;
    }
  }
  const double s = usable_scale(*display);
  // Divides the offset inside the display by the scale, then adds the origin. With a display at x
  // 1920 and scale 2, physical x 4000 gives (4000 − 3840) / 2 + 1920 = 2000.
  return Corner{(c.x - display->x * s) / s + display->x, (c.y - display->y * s) / s + display->y};
}

}  // namespace

Result<Json> viewport_area_to_screen(Json context) {
  return viewport_area_to_screen(std::move(context), run_display_list());
}

Result<Json> viewport_area_to_screen(Json context, const std::vector<DisplayRect>& displays) {
  const Json* scope = json_member(context, "scope");
  const Json* area = json_member(context, "area");
  // A desktop scope with no area needs no mapping, and every other member of the context is
  // dropped.
  if (scope != nullptr && scope->is_string() && scope->get_ref<const std::string&>() == "desktop" && area == nullptr) {
    return Json{{"scope", "desktop"}};
  }
  if (area == nullptr || !area->is_object()) return Error::invalid("Missing measured browser area");
  const auto rect = parse_rect_f64(*area);
  // Non-finite values get the same error as a missing area.
  if (!rect || !std::isfinite(rect->x) || !std::isfinite(rect->y) || !std::isfinite(rect->width) ||
      !std::isfinite(rect->height)) {
    return Error::invalid("Missing measured browser area");
  }
  if (rect->width <= 0.0 || rect->height <= 0.0) return Error::invalid("Browser area must have positive dimensions");

  const Corner top_left = to_screen_points(displays, {rect->x, rect->y});
  const Corner bottom_right = to_screen_points(displays, {rect->x + rect->width, rect->y + rect->height});
  // The screen width is kept in a variable because the scale below is derived from it.
  const double screen_width = bottom_right.x - top_left.x;
  context["area"] = Json{{"x", finite_or_null(top_left.x)},
                         {"y", finite_or_null(top_left.y)},
                         {"width", finite_or_null(screen_width)},
                         {"height", finite_or_null(bottom_right.y - top_left.y)}};
  context["scope"] = "desktop";
  if (const Json* viewport = json_member(context, "viewportArea")) {
    const Json* page_width = json_member(*viewport, "width");
    // The scale is screen points per page pixel: 800 screen points over a page width of 1600 gives
    // 0.5. A page width that is missing, non-numeric or not positive leaves any existing scale
    // untouched.
    if (page_width != nullptr && page_width->is_number() && page_width->get<double>() > 0.0) {
      context["scale"] = finite_or_null(screen_width / page_width->get<double>());
    }
  }
  return context;
}

}  // namespace ostrel
