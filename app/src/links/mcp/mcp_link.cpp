#include "links/mcp/mcp_link.h"

#include <unistd.h>

#include <optional>

#include "common/host_reply.h"
#include "common/named_thread.h"
#include "common/text.h"
#include "links/mcp/mcp_tools.h"
#include "links/mcp/result_channel.h"
#include "net/peer_uid.h"
#include "net/websocket_client.h"
#include "shared/mcp_token.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

constexpr size_t kStatusErrorChars = 160;
constexpr std::string_view kNoBridgeHint =
    "no bridge on that port — start it with: npx ostrel-mcp-bridge (or the Claude Code MCP config)";

// A name the bridge sends goes into the status, the label and the log, which
// the window draws and every extension is sent again and again: one of
// megabytes is cut where it comes in, as log values are.
std::string bridge_name(const Json& message, std::string_view key, std::string_view fallback) {
  const Json* value = json_member(message, key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return bounded_log_text(value->get_ref<const std::string&>(), kMcpNameLimit);
}

// The owner of the socket that listens where the link is connected: at that
// address itself, else at the wildcard address of its port; nothing when
// none is listed. Error: the kernel's tables cannot be read.
Result<std::optional<uid_t>> bridge_listener_owner(int fd) {
  const auto peer = remote_endpoint(fd);
  if (!peer) return std::optional<uid_t>();
  TcpEndpoint any_v4;  // 0.0.0.0 as the tables' IPv4 entries read
  any_v4.address[10] = 0xff;
  any_v4.address[11] = 0xff;
  any_v4.port = peer->port;
  TcpEndpoint any_v6;  // ::
  any_v6.port = peer->port;
  for (const TcpEndpoint& at : {*peer, any_v4, any_v6}) {
    OSTREL_TRY_ASSIGN(const std::optional<uid_t> owner, tcp_socket_owner(at, std::nullopt));
    if (owner) return owner;
  }
  return std::optional<uid_t>();
}

// The token goes only to a bridge of this program's own user: any account
// on the machine could listen on the port.
Status check_bridge_owner(const WebSocketClient& link) {
  const std::string port = std::to_string(link.peer_port());
  const std::string unknown = "cannot tell which user the process on port " + port + " belongs to";
  const auto owner = bridge_listener_owner(link.native_handle());
  // A check that could not be made says why, not that the owner is another user.
  if (!owner) return Error::wrap(ErrorKind::denied, unknown, owner.error());
  if (!*owner) return Error::denied(unknown);
  if (**owner != ::geteuid()) return Error::denied("the process on port " + port + " belongs to another user");
  return {};
}

void on_hello_ok(SharedState& state, const Json& message) {
  const std::string label = bridge_name(message, "label", "?");
  const Json* client_name = json_member(message, "clientName");
  const bool named = client_name != nullptr && client_name->is_string();
  const bool blank = !named || trim_text(client_name->get_ref<const std::string&>()).empty();
  const std::string client = bridge_name(message, "clientName", "?");
  state.mcp_label.replace(blank ? std::string("MCP client") : client);

  const std::string status =
      "connected as " + label + " (bridge " + bridge_name(message, "bridgeVersion", "?") + ", client " + client + ")";
  append_log(state, "mcp", "[MCP] " + status);
  state.mcp_status.replace(status);
}

void on_tool_call(const std::shared_ptr<SharedState>& state, const Json& message, std::string_view text,
                  const std::shared_ptr<ResultChannel>& results) {
  ToolCallJob job;
  job.results = results;
  job.state = state;
  const Json* id = json_member(message, "id");
  job.id = id != nullptr ? *id : Json(nullptr);
  if (const auto id_text = id_the_reader_changed(message, text)) job.id_text = std::string(*id_text);
  job.tool = bridge_name(message, "tool", "");
  const Json* args = json_member(message, "args");
  job.args = args != nullptr ? *args : Json(nullptr);
  job.client_name = bridge_name(message, "clientName", "MCP");

  const Json* why = json_member(job.args, "why");
  const std::string suffix = why != nullptr && why->is_string() ? " — " + why->get<std::string>() : std::string();
  append_log(*state, "mcp", "[MCP] " + job.client_name + ": " + job.tool + suffix);

  const Json call_id = job.id;
  const std::optional<std::string> call_id_text = job.id_text;
  Status started = start_named_thread("mcp-tool", [job = std::move(job)]() mutable { mcp_tool_call_worker(std::move(job)); });
  if (!started) {
    results->send(tool_result_text(call_id, call_id_text,
                                   ToolResult::failure("cannot start the tool: " + started.error().text())));
  }
}

void handle_text(const std::shared_ptr<SharedState>& state, const std::string& text,
                 const std::shared_ptr<ResultChannel>& results) {
  auto parsed = parse_json_message(text);
  const Json message = parsed ? std::move(parsed.value()) : Json(nullptr);
  const Json* type = json_member(message, "type");
  if (type == nullptr || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "hello_ok") {
    on_hello_ok(*state, message);
  } else if (kind == "tool_call") {
    on_tool_call(state, message, text, results);
  } else if (kind == "cancel") {
    request_stop(*state, "MCP cancel");
  }
}

void forget_session(SharedState& state) {
  state.mcp_label.replace(std::string());
  state.mcp_calls.lock()->calls.clear();
}

}  // namespace

Error mcp_connect_error(const Error& error) {
  if (error.is(ErrorKind::connection_refused)) return Error::connection_refused(std::string(kNoBridgeHint)).because(error);
  const std::string text = error.text();
  const std::u32string chars = utf8_code_points(text);
  if (chars.size() <= kStatusErrorChars) return Error::connection_failed(text).because(error);
  return Error::connection_failed(code_points_utf8(std::u32string_view(chars).substr(0, kStatusErrorChars)))
      .because(error);
}

Status mcp_bridge_session(const std::shared_ptr<SharedState>& state, uint16_t port, const std::string& token,
                          const McpLinkHooks& hooks) {
  WebSocketClientOptions options;
  options.user_agent = std::string(kMcpUserAgent);
  options.handshake_limit = hooks.handshake_limit;
  options.stop = hooks.stop;
  auto connected = WebSocketClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/", options);
  // Given up for the program's end: no failure of the bridge's.
  if (!connected && connected.error().is(ErrorKind::stopped)) return {};
  if (!connected) return mcp_connect_error(connected.error());
  WebSocketClient& link = **connected;
  OSTREL_TRY(check_bridge_owner(link));

  const Json hello{{"type", "hello"},
                   {"token", token},
                   {"client", kMcpClientName},
                   {"version", kHostVersion},
                   {"tarnletVersion", kHostVersion}};
  OSTREL_TRY(link.send_text(to_compact_json(hello)));

  // Workers that finish after the session has gone find the channel closed.
  const auto results = std::make_shared<ResultChannel>();
  struct CloseOnExit {
    ResultChannel& channel;
    ~CloseOnExit() { channel.close(); }
  } close_on_exit{*results};

  for (;;) {
    for (const std::string& result : results->drain()) {
      OSTREL_TRY(link.send_text(result));
    }
    if (!settings_snapshot(*state).mcpBridgeEnabled || hooks.stop.stop_requested()) {
      (void)link.send_close();
      return {};
    }
    auto message = link.read(kMcpReceiveTimeout, results->wake_fd());
    // A message the bridge left half sent is not waited for at the end.
    if (!message && hooks.stop.stop_requested()) return {};
    if (!message) return mcp_connect_error(message.error());
    switch (message->kind) {
      case WebSocketMessage::Kind::Text:
        handle_text(state, message->data, results);
        break;
      case WebSocketMessage::Kind::Closed:
        return Error::connection_failed("bridge closed the connection");
      case WebSocketMessage::Kind::Nothing:
      case WebSocketMessage::Kind::Binary:
        break;
    }
  }
}

void run_mcp_link(const std::shared_ptr<SharedState>& state, const McpLinkHooks& hooks) {
  while (hooks.keep_running()) {
    const Settings settings = settings_snapshot(*state);
    if (!settings.mcpBridgeEnabled) {
      state->mcp_status.replace("off");
      forget_session(*state);
      (void)hooks.clock->sleep_unless_stopped(hooks.stop, kMcpOffPause);
      continue;
    }
    const Status ended = mcp_bridge_session(state, settings.mcpBridgePort, use_mcp_token(*state), hooks);
    if (!ended) {
      const std::string status = "disconnected (" + ended.error().text() + ")";
      // Held across the log line, so that a failure repeating the same text
      // is logged once however threads interleave.
      auto current = state->mcp_status.lock();
      if (*current != status) append_log(*state, "mcp", "[MCP] " + status);
      *current = status;
    }
    forget_session(*state);
    (void)hooks.clock->sleep_unless_stopped(hooks.stop, kMcpReconnectPause);
  }
}

void mcp_thread_loop(std::shared_ptr<SharedState> state, std::stop_token stop) {
  McpLinkHooks hooks;
  hooks.keep_running = [stop] { return !stop.stop_requested(); };
  hooks.stop = stop;
  run_mcp_link(state, hooks);
}

}  // namespace ostrel
