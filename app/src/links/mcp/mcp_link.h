#pragma once
// The client link to the local MCP bridge, through which AI clients run,
// read and edit macros.

#include <memory>

namespace ostrel {

struct SharedState;

// Body of the "mcp" thread; never returns.
[[noreturn]] void mcp_thread_loop(std::shared_ptr<SharedState> state);

}  // namespace ostrel
