#pragma once
// The host method launch_app: starts the desktop application when this host
// is the application itself.

#include <string>
#include <vector>

#include "common/host_reply.h"

namespace ostrel {

HostReply launch_app_method(const Json& params);

// The environment launch_app gives the application it starts ("NAME=value"
// entries): the host's own, with OSR_APP_WINDOW=minimized when `background`.
std::vector<std::string> launch_environment(bool background);

}  // namespace ostrel
