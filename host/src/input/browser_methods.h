#pragma once
// The methods that list browsers and find, focus and place a browser window.

#include "common/host_reply.h"

namespace ostrel {

HostReply focus_browser_method(const Json& params);
HostReply set_browser_window_rect_method(const Json& params);
HostReply get_running_browsers_method(const Json& params);
HostReply get_active_browser_outer_rect_method(const Json& params);
HostReply get_active_browser_window_rect_method(const Json& params);

}  // namespace ostrel
