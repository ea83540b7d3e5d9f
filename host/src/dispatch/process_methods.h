#pragma once
// Process running, port probe, settings paths, the desktop application
// launcher, and the methods this host answers with fixed replies.

#include <string>
#include <string_view>
#include <vector>

#include "dispatch/host_dispatch.h"

namespace ostrel {

HostReply run_process_reply(const Json& params);
HostReply probe_port_reply(const Json& params);
HostReply settings_paths_reply();
HostReply set_home_dir_reply(const Json& params);
HostReply launch_app_reply(const Json& params);
HostReply select_region_reply(const Json& params);
HostReply clipboard_stub_reply(std::string_view method, const Json& params);

// The environment launch_app gives the application it starts ("NAME=value"
// entries): the host's own, with OSR_APP_WINDOW=minimized when `background`.
std::vector<std::string> launch_environment(bool background);

}  // namespace ostrel
