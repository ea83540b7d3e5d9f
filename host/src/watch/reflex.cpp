// Not built yet: each method answers "not_implemented: {method}".
#include "watch/reflex.h"

namespace ostrel {

HostReply reflex_dispatch(std::string_view method, const Json&) { return not_implemented(method); }

}  // namespace ostrel
