#pragma once
// Stored visual-compatibility reports of this machine.

#include "dispatch/host_dispatch.h"

namespace ostrel {

HostReply get_visual_compatibility_reply();
HostReply capture_visual_compatibility_reply(const Json& params);
HostReply save_visual_compatibility_reply(const Json& params);

}  // namespace ostrel
