#pragma once
// Handlers of the input module's method group, one per host method.

#include "common/host_reply.h"

namespace ostrel {

// Typing (send_text.cpp).
HostReply send_text_method(const Json& params);

// Mouse, wheel and pointer (mouse_methods.cpp).
HostReply send_mouse_event_method(const Json& params);
HostReply send_mouse_wheel_event_method(const Json& params);
HostReply get_mouse_position_method(const Json& params);
HostReply get_screen_backing_scale_factor_method(const Json& params);
HostReply get_foreground_window_method(const Json& params);

// Pixels, rectangles and permissions (pixel_methods.cpp).
HostReply read_pixels_method(const Json& params);
HostReply find_rectangle_method(const Json& params);
HostReply get_permission_status_method(const Json& params);
HostReply open_permission_pane_method(const Json& params);
HostReply request_permission_method(const Json& params);

// Browser windows (browser_methods.cpp).
HostReply focus_browser_method(const Json& params);
HostReply set_browser_window_rect_method(const Json& params);
HostReply get_running_browsers_method(const Json& params);
HostReply get_active_browser_outer_rect_method(const Json& params);
HostReply get_active_browser_window_rect_method(const Json& params);

// Colour regions (capture/color_region_methods.cpp).
HostReply find_color_regions_method(const Json& params);
HostReply wait_for_color_regions_method(const Json& params);

}  // namespace ostrel
