// Not built yet: each method answers "not_implemented: {method}".
#include "input/tclick_methods.h"

namespace ostrel {

HostReply find_color_regions_method(const Json&) { return not_implemented("find_color_regions"); }
HostReply wait_for_color_regions_method(const Json&) { return not_implemented("wait_for_color_regions"); }

}  // namespace ostrel
