#pragma once
// A stand-in for the MCP bridge in tests and benchmarks: a WebSocket server
// on 127.0.0.1 that the test drives by hand, one accepted connection at a
// time. It records each opening handshake request, and can answer it with the
// upgrade, with a redirect, or not at all.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "support/ws_test_client.h"

namespace ostrel::test {

// One upgraded connection, seen from the bridge. Frames from the application
// arrive masked; the bridge's own go out unmasked, as a server's must.
class BridgePeer {
 public:
  BridgePeer(int fd, std::string request_head);

  const std::string& request_head() const { return head_; }
  // A header of the handshake request (name in any case); empty when absent.
  std::string header(std::string_view name) const;

  std::optional<WsTestClient::Frame> next_frame(std::chrono::milliseconds limit = 10s) {
    return wire_.next_frame(limit);
  }
  std::optional<Json> next_json(std::chrono::milliseconds limit = 10s) { return wire_.next_json(limit); }
  std::optional<Json> next_of_type(std::string_view type, std::chrono::milliseconds limit = 10s) {
    return wire_.next_of_type(type, limit);
  }
  bool wait_closed(std::chrono::milliseconds limit = 10s) { return wire_.wait_closed(limit); }

  void send_frame(uint8_t opcode, std::string_view payload);
  void send_text(std::string_view text) { send_frame(0x1, text); }
  void send_json(const Json& message) { send_text(to_compact_json(message)); }
  // A Close frame without a status code.
  void send_close() { send_frame(0x8, {}); }
  // Ends the TCP connection without a Close frame.
  void drop() { wire_.drop(); }

 private:
  WsTestClient wire_;
  std::string head_;
};

class FakeMcpBridge {
 public:
  // Listens on a port the system picks.
  FakeMcpBridge();
  // Serves on a socket that already listens (one made under another account, say).
  explicit FakeMcpBridge(int listening_fd);
  ~FakeMcpBridge();
  FakeMcpBridge(const FakeMcpBridge&) = delete;
  FakeMcpBridge& operator=(const FakeMcpBridge&) = delete;

  uint16_t port() const { return port_; }

  // Accepts the next connection and completes its opening handshake;
  // nullptr when none came within the limit or the handshake failed.
  std::unique_ptr<BridgePeer> accept_upgrade(std::chrono::milliseconds limit = 10s);
  // Accepts the next connection and answers its request with "302 Found" and
  // the Location; answers the request head, nothing when none came.
  std::optional<std::string> accept_and_redirect(const std::string& location,
                                                 std::chrono::milliseconds limit = 10s);
  // Accepts the next connection and never answers it (it stays open until the
  // bridge goes). True when one came.
  bool accept_and_stay_silent(std::chrono::milliseconds limit = 10s);
  // True when a connection waits to be accepted within the limit.
  bool connection_waiting(std::chrono::milliseconds limit);

 private:
  int accept_within(std::chrono::milliseconds limit);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> silent_;
};

}  // namespace ostrel::test
