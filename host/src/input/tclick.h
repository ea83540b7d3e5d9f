#pragma once
// Method group of the input module: input, pointer, pixels, permissions,
// browser windows and colour regions.

#include <string_view>

#include "dispatch/host_dispatch.h"

namespace ostrel {

HostReply tclick_dispatch(std::string_view method, const Json& params);

}  // namespace ostrel
