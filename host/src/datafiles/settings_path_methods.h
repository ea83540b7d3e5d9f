#pragma once
// The host methods get_settings_paths and set_home_dir: where the settings,
// keys and the home-folder pointer live, and moving the home folder.

#include "common/host_reply.h"

namespace ostrel {

HostReply get_settings_paths_method(const Json& params);
HostReply set_home_dir_method(const Json& params);

}  // namespace ostrel
