// Not built yet: each method answers "not_implemented: {method}".
#include "ocr/ocr.h"

namespace ostrel {

HostReply ocr_dispatch(std::string_view method, const Json&) { return not_implemented(method); }

}  // namespace ostrel
