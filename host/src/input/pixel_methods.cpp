// Not built yet: each method answers "not_implemented: {method}".
#include "input/tclick_methods.h"

namespace ostrel {

HostReply read_pixels_method(const Json&) { return not_implemented("read_pixels"); }
HostReply find_rectangle_method(const Json&) { return not_implemented("find_rectangle"); }
HostReply get_permission_status_method(const Json&) { return not_implemented("get_permission_status"); }
HostReply open_permission_pane_method(const Json&) { return not_implemented("open_permission_pane"); }
HostReply request_permission_method(const Json&) { return not_implemented("request_permission"); }

}  // namespace ostrel
