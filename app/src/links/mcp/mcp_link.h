#pragma once
// The client link to the local MCP bridge, through which AI clients run, read
// and edit macros: the "mcp" thread connects to ws://127.0.0.1:{bridge port}/
// while the MCP bridge setting is on, and reconnects 2 s after a session ends.
// One session speaks the bridge's small JSON protocol ("hello", "hello_ok",
// "tool_call", "cancel"), runs each tool call on a worker thread of its own
// and sends the workers' results back in the order they finish.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/wait_clock.h"

namespace ostrel {

struct SharedState;

inline constexpr std::string_view kMcpUserAgent = "OstrelDesktopApp/0.1 (c++)";
inline constexpr std::string_view kMcpClientName = "ostrel-desktop-app";
inline constexpr std::chrono::milliseconds kMcpReceiveTimeout{200};
inline constexpr std::chrono::milliseconds kMcpReconnectPause{2000};
inline constexpr std::chrono::milliseconds kMcpOffPause{1000};
// The longest label, client name, bridge version or tool name taken from the
// bridge; a longer one is cut and ends in "…(N bytes cut)".
inline constexpr size_t kMcpNameLimit = 256;

// What the link's thread takes from outside; tests replace parts of it.
struct McpLinkHooks {
  // The pauses between sessions, which end early once `stop` is requested.
  WaitClock* clock = &steady_wait_clock();
  // The loop ends once this answers false (the application's never does).
  std::function<bool()> keep_running = [] { return true; };
  // The program's end: a session sends a Close frame and ends; a connect or
  // handshake in progress gives up at once.
  std::stop_token stop;
  // For the TCP connect and the opening handshake together.
  std::chrono::milliseconds handshake_limit{5000};
};

// Body of the "mcp" thread, until `stop` is requested: then the session sends
// a Close frame and the thread ends.
void mcp_thread_loop(std::shared_ptr<SharedState> state, std::stop_token stop);

// The loop of the "mcp" thread, until `hooks.keep_running` answers false.
void run_mcp_link(const std::shared_ptr<SharedState>& state, const McpLinkHooks& hooks);

// One connection to the bridge on 127.0.0.1:port. Ok when it ended because
// the MCP bridge setting was switched off or for `hooks.stop`; else why it
// ended.
Status mcp_bridge_session(const std::shared_ptr<SharedState>& state, uint16_t port, const std::string& token,
                          const McpLinkHooks& hooks);

// The error a failed connect or read ends the session with, the failure kept
// as its cause: its text is the start-the-bridge hint for a refused
// connection, else the first 160 characters of the failure's.
Error mcp_connect_error(const Error& error);

}  // namespace ostrel
