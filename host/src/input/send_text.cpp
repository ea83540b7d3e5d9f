// Not built yet: each method answers "not_implemented: {method}".
#include "input/tclick_methods.h"

namespace ostrel {

HostReply send_text_method(const Json&) { return not_implemented("send_text"); }

}  // namespace ostrel
