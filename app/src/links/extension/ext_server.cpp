#include "links/extension/ext_server.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "common/named_thread.h"
#include "links/extension/admission.h"
#include "links/extension/connection_gate.h"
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

constexpr std::string_view kForbidden = "403 Forbidden";
constexpr std::string_view kUnavailable = "503 Service Unavailable";
constexpr std::string_view kNoThread = "not admitted: the app cannot start a thread for the connection";

using HooksPtr = std::shared_ptr<const ExtLinkHooks>;
using GatePtr = std::shared_ptr<ConnectionGate>;

// Takes on an accepted connection, or turns it away. Whose it is is told
// before it takes anything but its socket: another user's connections,
// however many, cost no thread and no descriptor, and do not count against
// the bounds that this user's extension needs room within.
void take_connection(const std::shared_ptr<SharedState>& state, int fd, const HooksPtr& hooks, const GatePtr& gate) {
  const auto turned_away = [&](std::string_view status, std::string_view reason) {
    refuse_connection(fd, status, reason);
    if (hooks->on_connection_end) hooks->on_connection_end();
  };
  const Result<uid_t> owner = hooks->peer_owner(fd);
  if (!owner && owner.error().is(ErrorKind::not_found)) {
    // The peer has gone already: nobody to answer, nothing to log.
    ::close(fd);
    if (hooks->on_connection_end) hooks->on_connection_end();
    return;
  }
  if (!owner) {
    gate->refuse(RefusalCause::peer_unknown, owner.error().text());
    return turned_away(kForbidden, kUserUnknown);
  }
  if (*owner != ::geteuid()) {
    gate->refuse(RefusalCause::another_user);
    return turned_away(kForbidden, kNotSameUser);
  }
  if (!gate->enter()) return turned_away(kUnavailable, kTooManyConnections);

  Status started = start_named_thread("ext-conn", [state, fd, hooks, gate] {
    ext_connection_thread(state, fd, *hooks, *gate);
    if (hooks->on_connection_end) hooks->on_connection_end();
  });
  if (!started) {
    gate->leave_unused();
    gate->refuse(RefusalCause::no_thread, started.error().text());
    turned_away(kUnavailable, kNoThread);
  }
}

}  // namespace

uint16_t extension_link_port(uint16_t mcp_bridge_port) {
  return mcp_bridge_port == UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(mcp_bridge_port + 1);
}

void ext_connection_thread(std::shared_ptr<SharedState> state, int fd, const ExtLinkHooks& hooks,
                           ConnectionGate& gate) {
  ConnectionSlot slot(gate);
  auto socket = WebSocketConnection::adopt(fd);
  if (!socket) return gate.refuse(RefusalCause::no_setup, socket.error().text());
  SharedState& shared = *state;
  Status end = ext_connection_handler(std::move(state), std::move(*socket), hooks, slot);
  // A hello beyond the bounds was logged by the gate, once for a flood.
  if (!end && !end.error().is(ErrorKind::handshake_unfinished) && !end.error().is(ErrorKind::busy)) {
    append_log(shared, "info", "extension connection ended: " + end.error().text());
  }
}

void run_ext_server(std::shared_ptr<SharedState> state, ExtLinkHooks hooks_value) {
  // Connection threads outlive this loop's turn, so they share the hooks.
  const auto hooks = std::make_shared<const ExtLinkHooks>(std::move(hooks_value));
  const auto gate =
      std::make_shared<ConnectionGate>(*state, *hooks->clock, hooks->awaiting_hello_limit, hooks->admitted_limit);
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

    gate->log_counted_refusals();
    LoopbackListener::Accepted accepted = listener->accept_within(kAcceptWait);
    if (!accepted.fd) {
      if (!accepted.error.empty()) (void)hooks->clock->sleep_unless_stopped(hooks->stop, kAcceptErrorWait);
      continue;
    }
    take_connection(state, *accepted.fd, hooks, gate);
  }
}

void ext_server_loop(std::shared_ptr<SharedState> state, std::stop_token stop) {
  ExtLinkHooks hooks;
  hooks.keep_serving = [stop] { return !stop.stop_requested(); };
  hooks.stop = stop;
  run_ext_server(std::move(state), std::move(hooks));
}

}  // namespace ostrel
