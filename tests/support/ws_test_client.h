#pragma once
// A small blocking WebSocket client for loopback tests: it speaks the
// protocol by hand, so a test can also send what a well-behaved client
// would not (half a handshake, frames before the hello, a bare TCP close).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace ostrel::test {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that nothing was bound to a moment ago, nor the one
// below it (an MCP bridge's port lies one below the extension link's). It
// lies below the range the system hands out to outgoing connections and for
// port 0, so that no test running beside takes it before the program under
// test listens there.
uint16_t free_loopback_port();

// A socket listening on 127.0.0.1:port; -1 when the port is taken.
int listen_on_loopback_port(uint16_t port);

// A socket connected to 127.0.0.1:port, or -1. With `receive_buffer`, its
// receive buffer is set that small first, so that a peer that stops reading
// fills it at once.
int connect_loopback(uint16_t port, std::optional<int> receive_buffer = std::nullopt);

// The local port of a connected socket; 0 when it cannot be told.
uint16_t local_port(int fd);

// The bytes sent on a 127.0.0.1 connection to `remote_port` (from
// `local_port`, when given) that the peer has not taken yet: the sender's send
// queue. Nothing when there is no such connection.
std::optional<long> unsent_bytes_to(uint16_t remote_port, std::optional<uint16_t> local_port = std::nullopt);

class WsTestClient {
 public:
  // Takes a connected socket (-1 makes a client whose every read ends at once).
  explicit WsTestClient(int fd);
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Sends the opening handshake request (with an Origin header when given)
  // and reads the response; the error says what went wrong.
  Status handshake(const std::optional<std::string>& origin);

  void send_raw(std::string_view bytes);
  // One masked frame.
  void send_frame(uint8_t opcode, std::string_view payload, bool fin = true);
  void send_text(std::string_view text) { send_frame(0x1, text); }
  void send_json(const Json& message) { send_text(to_compact_json(message)); }
  // Ends the TCP connection without a Close frame.
  void drop();

  struct Frame {
    uint8_t opcode = 0;  // 0x1 text, 0x2 binary, 0x8 close, 0x9 ping, 0xA pong
    std::string payload;
  };
  // The next frame, fragments joined into one message; nothing when the
  // connection ended or `limit` passed first.
  std::optional<Frame> next_frame(std::chrono::milliseconds limit = 10s);
  // The next text message as JSON (other frames are skipped); nothing at the end.
  std::optional<Json> next_json(std::chrono::milliseconds limit = 10s);
  // The next message of `type`, skipping the others.
  std::optional<Json> next_of_type(std::string_view type, std::chrono::milliseconds limit = 10s);
  // True once the server has closed the TCP connection (waits up to `limit`,
  // dropping whatever arrives before).
  bool wait_closed(std::chrono::milliseconds limit = 10s);

  int fd() const { return fd_; }

 private:
  enum class Received { data, closed, timed_out };
  // Waits until the socket is readable and appends what one read brings.
  Received receive_some(std::chrono::steady_clock::time_point deadline);
  bool fill(size_t wanted, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace ostrel::test
