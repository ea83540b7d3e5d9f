#pragma once
// The host method probe_port: whether something listens on a local TCP port.

#include <cstdint>
#include <optional>

#include "common/host_reply.h"

namespace ostrel {

HostReply probe_port_method(const Json& params);

// A port number parameter: a JSON integer from 1 to 65535, else nothing.
std::optional<uint16_t> port_number(const Json* value);

}  // namespace ostrel
