// Not built yet: each method answers "not_implemented: {method}".
#include "input/tclick_methods.h"

namespace ostrel {

HostReply send_mouse_event_method(const Json&) { return not_implemented("send_mouse_event"); }
HostReply send_mouse_wheel_event_method(const Json&) { return not_implemented("send_mouse_wheel_event"); }
HostReply get_mouse_position_method(const Json&) { return not_implemented("get_mouse_position"); }
HostReply get_screen_backing_scale_factor_method(const Json&) { return not_implemented("get_screen_backing_scale_factor"); }
HostReply get_foreground_window_method(const Json&) { return not_implemented("get_foreground_window"); }

}  // namespace ostrel
