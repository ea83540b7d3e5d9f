// Not built yet: each method answers "not_implemented: {method}".
#include "files/tfile.h"

namespace ostrel {

HostReply tfile_dispatch(std::string_view method, const Json&) { return not_implemented(method); }

}  // namespace ostrel
