#include "runtime/ops_window.h"

#include <chrono>
#include <string>
#include <utility>

#include "runtime/bridge_params.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

// The part of the browser window's outer height that is not page.
constexpr double kChromeHeight = 87.0;
constexpr double kDefaultPageWidth = 1000.0;
constexpr double kDefaultPageHeight = 700.0;
// Time the window manager and the browser get after a change.
constexpr milliseconds kWindowSettle{150};

}  // namespace

Result<Json> op_window_focus(BridgeContext& context, const Json&) {
  HostReply reply = call_host_method("focus_browser", Json::object());
  if (!reply) return Error{reply.error()};
  if (reply_flag(*reply, "focused")) {
    settle(*context.state, kWindowSettle);
    return Json{{"focused", true}};
  }
  const Json* reason = json_member(*reply, "reason");
  return Error{"osr.window.focus: no browser window could be brought to the front" +
               (reason != nullptr && reason->is_string() ? " (" + reason->get<std::string>() + ")" : std::string())};
}

Result<Json> op_window_move(BridgeContext& context, const Json& params) {
  auto point = parse_point_param(params, "osr.window.move");
  if (!point) return Error{point.error()};
  HostReply reply = call_host_method("set_browser_window_rect", Json{{"x", point->x}, {"y", point->y}});
  if (!reply) return Error{reply.error()};
  settle(*context.state, kWindowSettle);
  return std::move(*reply);
}

Result<Json> op_window_resize(BridgeContext& context, const Json& params) {
  const double width = read_number_param(params, "width").value_or(kDefaultPageWidth);
  const double outer_height = read_number_param(params, "height").value_or(kDefaultPageHeight) + kChromeHeight;
  HostReply reply = call_host_method("set_browser_window_rect", Json{{"width", width}, {"height", outer_height}});
  if (!reply) return Error{reply.error()};
  settle(*context.state, kWindowSettle);
  const double got_width = read_number_param(*reply, "width").value_or(width);
  const double got_height = read_number_param(*reply, "height").value_or(outer_height);
  return Json{{"width", got_width}, {"height", got_height - kChromeHeight}};
}

Result<Json> op_window_rect(BridgeContext&, const Json&) {
  HostReply reply = call_host_method("get_active_browser_outer_rect", Json::object());
  if (!reply) return Error{reply.error()};
  if (reply->is_null()) return Error{"osr.window.rect: no browser window found (Chrome, Edge, Firefox, Brave) — is one open?"};
  Json rect = {{"source", "host"}, {"viewport", nullptr}};
  for (const char* key : {"x", "y", "width", "height"}) {
    const Json* value = json_member(*reply, key);
    rect[key] = value != nullptr ? *value : Json(nullptr);
  }
  return rect;
}

Result<Json> op_window_minimize(BridgeContext&, const Json&) {
  return Error{"osr.window.minimize: not supported in the desktop app"};
}

}  // namespace ostrel
