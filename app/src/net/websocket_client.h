#pragma once
// The client end of a WebSocket connection to a peer on this machine, over a
// blocking TCP socket. Like the server end, a read waits at most a given time
// and a read that finds nothing leaves the stream as it was.
//
// Only loopback peers are reached: the first address and every redirect
// target must be 127.0.0.0/8, ::1 or localhost, so that nothing sent on the
// connection leaves the machine.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/websocket_message.h"

namespace ostrel {

struct WebSocketClientOptions {
  std::string user_agent;
  // 3xx answers with a Location that are followed; one more fails.
  int max_redirects = 3;
  // For the TCP connects and opening handshakes of one connect() together,
  // redirects included.
  std::chrono::milliseconds handshake_limit{5000};
  // The program's end. Once it is requested, a connect or handshake in
  // progress gives up at once, and so does a read waiting for the rest of a
  // message; a write that the peer lets make no progress for a short while
  // fails, one already waiting too. A peer that does not answer or stopped
  // reading does not hold the end.
  std::stop_token stop;
};

// True for "localhost", IPv4 addresses in 127.0.0.0/8 and "::1" (bracketed or
// not, IPv4-mapped loopback included).
bool is_loopback_host(std::string_view host);

class WebSocketClient {
 public:
  // Connects to "ws://host:port/path" (an "http://" address is taken the same
  // way) and completes the opening handshake. Errors: a refused connection is
  // of kind connection_refused with the system's text ("Connection refused
  // (os error 111)"); a peer that does not finish within the limit gives
  // timed_out, with a text beginning "timed out"; a redirect to an address
  // off this machine is denied with a text saying so; the stop requested
  // before the handshake is complete gives stopped.
  static Result<std::unique_ptr<WebSocketClient>> connect(std::string_view url, const WebSocketClientOptions& options);

  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next message, waiting at most `wait` for it to begin, or less once
  // `wake_fd` (when not negative) becomes readable. A Ping frame is answered
  // with a Pong carrying its payload. Errors are the library's texts.
  Result<WebSocketMessage> read(std::chrono::milliseconds wait, int wake_fd = -1);

  // One text message, written whole before returning.
  Status send_text(std::string_view text);

  // A Close frame without a status code; nothing is awaited in return.
  Status send_close();

  int native_handle() const;
  // The port of the peer that answered the handshake (after any redirects).
  uint16_t peer_port() const { return peer_port_; }

 private:
  struct Impl;
  WebSocketClient(std::unique_ptr<Impl> impl, uint16_t peer_port);
  std::unique_ptr<Impl> impl_;
  uint16_t peer_port_ = 0;
};

}  // namespace ostrel
