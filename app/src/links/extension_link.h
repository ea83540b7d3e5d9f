#pragma once
// The WebSocket endpoint on 127.0.0.1 for the browser extension.

#include <memory>

namespace ostrel {

struct SharedState;

// Body of the "ext-server" thread; never returns.
[[noreturn]] void ext_server_loop(std::shared_ptr<SharedState> state);

}  // namespace ostrel
