#pragma once
// The WebSocket endpoint on 127.0.0.1 for the browser extension: one
// listener at the MCP bridge port + 1 that follows the port setting, and one
// thread per accepted connection.

#include <cstdint>
#include <memory>
#include <stop_token>

#include "common/result.h"
#include "links/extension/ext_connection.h"

namespace ostrel {

struct SharedState;

// The MCP bridge port + 1, saturating: 65535 stays 65535.
uint16_t extension_link_port(uint16_t mcp_bridge_port);

// Body of the "ext-server" thread, until `stop` is requested: then the
// listener closes and every connection sends a Close frame and ends.
void ext_server_loop(std::shared_ptr<SharedState> state, std::stop_token stop);

// The listener loop, until `hooks.keep_serving` answers false. Connection
// threads are detached and keep their own reference to the hooks' copy.
void run_ext_server(std::shared_ptr<SharedState> state, ExtLinkHooks hooks);

// Runs one connection in the place the gate gave it, and logs how it ended,
// unless the extension closed it or the peer left before finishing the
// handshake. A connection that cannot be set up (no descriptor left for the
// WebSocket library) or is beyond the bounds at its hello is logged by the
// gate.
void ext_connection_thread(std::shared_ptr<SharedState> state, int fd, const ExtLinkHooks& hooks,
                           ConnectionGate& gate);

}  // namespace ostrel
