#include "links/extension/ext_server.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "common/named_thread.h"
#include "net/websocket_server.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

constexpr int kBacklog = 128;
constexpr auto kBindRetryWait = 5000ms;
constexpr auto kRebindPause = 500ms;
constexpr auto kAcceptWait = 100ms;
constexpr auto kAcceptErrorWait = 500ms;

}  // namespace

uint16_t extension_link_port(uint16_t mcp_bridge_port) {
  return mcp_bridge_port == UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(mcp_bridge_port + 1);
}

void ext_connection_thread(std::shared_ptr<SharedState> state, int fd, const ExtLinkHooks& hooks) {
  SharedState& shared = *state;
  Status end = ext_connection_handler(std::move(state), fd, hooks);
  if (!end && !end.error().is(ErrorKind::handshake_unfinished)) {
    append_log(shared, "info", "extension connection ended: " + end.error().text());
  }
}

void run_ext_server(std::shared_ptr<SharedState> state, ExtLinkHooks hooks_value) {
  // Connection threads outlive this loop's turn, so they share the hooks.
  const auto hooks = std::make_shared<const ExtLinkHooks>(std::move(hooks_value));
  std::optional<LoopbackListener> listener;
  bool shared_port_noted = false;

  while (hooks->keep_serving()) {
    const uint16_t bridge_port = settings_snapshot(*state).mcpBridgePort;
    const uint16_t port = extension_link_port(bridge_port);

    if (!listener) {
      if (port != bridge_port) {
        shared_port_noted = false;
      } else if (!shared_port_noted) {
        append_log(*state, "warn",
                   "extension endpoint: port " + std::to_string(port) + " is also the MCP bridge port");
        shared_port_noted = true;
      }
      auto opened = LoopbackListener::open(port, kBacklog);
      if (!opened) {
        append_log(*state, "error",
                   "extension endpoint: cannot listen on port " + std::to_string(port) + ": " + opened.error().text() +
                       " (another app instance running?)");
        (void)hooks->clock->sleep_unless_stopped(hooks->stop, kBindRetryWait);
        (void)hooks->clock->sleep_unless_stopped(hooks->stop, kRebindPause);
        continue;
      }
      listener = std::move(opened.value());
      append_log(*state, "status", "extension endpoint listening on ws://127.0.0.1:" + std::to_string(port) + "/");
      continue;
    }

    if (port != listener->port()) {
      // Connections already accepted go on; new ones come to the new port.
      listener.reset();
      (void)hooks->clock->sleep_unless_stopped(hooks->stop, kRebindPause);
      continue;
    }

    LoopbackListener::Accepted accepted = listener->accept_within(kAcceptWait);
    if (!accepted.fd) {
      if (!accepted.error.empty()) (void)hooks->clock->sleep_unless_stopped(hooks->stop, kAcceptErrorWait);
      continue;
    }
    const int fd = *accepted.fd;
    Status started = start_named_thread("ext-conn", [state, fd, hooks] {
      ext_connection_thread(state, fd, *hooks);
      if (hooks->on_connection_end) hooks->on_connection_end();
    });
    if (!started) {
      ::close(fd);
      append_log(*state, "error", "extension endpoint: cannot start a connection thread: " + started.error().text());
    }
  }
}

void ext_server_loop(std::shared_ptr<SharedState> state, std::stop_token stop) {
  ExtLinkHooks hooks;
  hooks.keep_serving = [stop] { return !stop.stop_requested(); };
  hooks.stop = stop;
  run_ext_server(std::move(state), std::move(hooks));
}

}  // namespace ostrel
