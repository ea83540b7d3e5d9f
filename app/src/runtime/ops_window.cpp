/*
 * Handles the bridge operations on the browser window through the desktop backend: focus, move,
 * resize and reading its rect. Each change waits kWindowSettle before answering, so the macro sees
 * the new placement. Resize works in page height: kChromeHeight is added before placing the window
 * and subtracted from the answer. Minimising is refused.
 */
#include "runtime/ops_window.h"

#include <chrono>
#include <optional>
#include <string>

#include "backend/desktop_backend.h"
#include "common/numbers.h"
#include "common/rect_params.h"
#include "runtime/bridge_params.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

// The part of the browser window's outer height that is not page.
constexpr double kChromeHeight = 87.0;
// Page size used when width or height is not given.
constexpr double kDefaultPageWidth = 1000.0;
constexpr double kDefaultPageHeight = 700.0;
// Time the window manager and the browser get after a change.
constexpr milliseconds kWindowSettle{150};

}  // namespace

Result<Json> op_window_focus(BridgeContext& context, const Json&) {
  if (Status focused = desktop_backend()->focus_browser(std::nullopt, run_stop_token(*context.state)); !focused) {
    // Stopped while it waited for the window: the run ends here.
    if (focused.error().kind == ErrorKind::stopped) return focused.error();
    // Any other failure is rewrapped with the backend's text, keeping the original error as its
    // cause.
    return Error::general("osr.window.focus: no browser window could be brought to the front (" +
                          focused.error().text() + ")")
        .because(focused.error());
  }
  settle(*context.state, kWindowSettle);
  return Json{{"focused", true}};
}

Result<Json> op_window_move(BridgeContext& context, const Json& params) {
  auto point = parse_point_param(params, "osr.window.move");
  if (!point) return point.error();
  WindowPlacement placement;
  // Only x and y are set; width and height keep WindowPlacement's defaults.
  placement.x = round_to_i32(point->x);
  placement.y = round_to_i32(point->y);
  auto rect = desktop_backend()->place_browser_window(placement);
  if (!rect) return rect.error();
  settle(*context.state, kWindowSettle);
  return rect_json(*rect);
}

Result<Json> op_window_resize(BridgeContext& context, const Json& params) {
  const double width = read_number_param(params, "width").value_or(kDefaultPageWidth);
  // The page height becomes an outer window height: 700 becomes 787.
  const double outer_height = read_number_param(params, "height").value_or(kDefaultPageHeight) + kChromeHeight;
  WindowPlacement placement;
  placement.width = round_to_i32(width);
  placement.height = round_to_i32(outer_height);
  auto rect = desktop_backend()->place_browser_window(placement);
  if (!rect) return rect.error();
  settle(*context.state, kWindowSettle);
  // The answer is back in page height: an outer height of 787 is reported as 700.
  return Json{{"width", static_cast<double>(rect->width)}, {"height", static_cast<double>(rect->height) - kChromeHeight}};
}

Result<Json> op_window_rect(BridgeContext&, const Json&) {
  const std::optional<RectI32> found = desktop_backend()->active_browser_rect();
  if (!found) return Error::general("osr.window.rect: no browser window found (Chrome, Edge, Firefox, Brave) — is one open?");
  // The rect comes from the host; no viewport is known here, so it is null.
  return Json{{"source", "host"}, {"viewport", nullptr}, {"x", found->x},
              {"y", found->y},    {"width", found->width}, {"height", found->height}};
}

Result<Json> op_window_minimize(BridgeContext&, const Json&) {
  return Error::general("osr.window.minimize: not supported in the desktop app");
}

}  // namespace ostrel
