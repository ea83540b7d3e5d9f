#pragma once
// Method group of image commands and the display list.

#include <string_view>

#include "dispatch/host_dispatch.h"

namespace ostrel {

HostReply cv_dispatch(std::string_view method, const Json& params);

}  // namespace ostrel
