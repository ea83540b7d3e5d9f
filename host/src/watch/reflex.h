#pragma once
// Method group of watch rules and the stillness and change wait.

#include <string_view>

#include "dispatch/host_dispatch.h"

namespace ostrel {

HostReply reflex_dispatch(std::string_view method, const Json& params);

}  // namespace ostrel
