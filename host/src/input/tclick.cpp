#include "input/tclick.h"

#include <array>

#include "input/tclick_methods.h"

namespace ostrel {
namespace {

struct TclickMethod {
  std::string_view name;
  HostReply (*handler)(const Json&);
};

constexpr std::array kTclickMethods = {
    TclickMethod{"send_text", send_text_method},
    TclickMethod{"send_mouse_event", send_mouse_event_method},
    TclickMethod{"send_mouse_wheel_event", send_mouse_wheel_event_method},
    TclickMethod{"get_mouse_position", get_mouse_position_method},
    TclickMethod{"get_screen_backing_scale_factor", get_screen_backing_scale_factor_method},
    TclickMethod{"get_foreground_window", get_foreground_window_method},
    TclickMethod{"read_pixels", read_pixels_method},
    TclickMethod{"find_rectangle", find_rectangle_method},
    TclickMethod{"get_permission_status", get_permission_status_method},
    TclickMethod{"open_permission_pane", open_permission_pane_method},
    TclickMethod{"request_permission", request_permission_method},
    TclickMethod{"focus_browser", focus_browser_method},
    TclickMethod{"set_browser_window_rect", set_browser_window_rect_method},
    TclickMethod{"get_running_browsers", get_running_browsers_method},
    TclickMethod{"get_active_browser_outer_rect", get_active_browser_outer_rect_method},
    TclickMethod{"get_active_browser_window_rect", get_active_browser_window_rect_method},
    TclickMethod{"find_color_regions", find_color_regions_method},
    TclickMethod{"wait_for_color_regions", wait_for_color_regions_method},
};

}  // namespace

HostReply tclick_dispatch(std::string_view method, const Json& params) {
  for (const auto& m : kTclickMethods) {
    if (m.name == method) return m.handler(params);
  }
  return unknown_method(method);
}

}  // namespace ostrel
