// Not built yet: each method answers "not_implemented: {method}".
#include "capture/cv.h"

namespace ostrel {

HostReply cv_dispatch(std::string_view method, const Json&) { return not_implemented(method); }

}  // namespace ostrel
