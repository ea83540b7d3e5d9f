// Not built yet: each method answers "not_implemented: {method}".
#include "visual_compat/visual_compat.h"

namespace ostrel {

HostReply get_visual_compatibility_reply() { return not_implemented("get_visual_compatibility"); }
HostReply capture_visual_compatibility_reply(const Json&) { return not_implemented("capture_visual_compatibility"); }
HostReply save_visual_compatibility_reply(const Json&) { return not_implemented("save_visual_compatibility"); }

}  // namespace ostrel
