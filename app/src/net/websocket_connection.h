#pragma once
// One WebSocket connection over a blocking TCP socket. A read waits at most a
// given time and a read that finds nothing leaves the stream as it was, so
// the owner can do other work between reads and read again.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/websocket_message.h"

namespace ostrel {

// What the peer's opening handshake request carried.
struct WebSocketRequest {
  std::string target;
  // The Origin header; empty when it is missing or holds bytes other than
  // visible ASCII, blank and tab.
  std::string origin;
};

class WebSocketConnection {
 public:
  // Takes ownership of a connected, blocking TCP socket; closes it at the end.
  explicit WebSocketConnection(int fd);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // The server side of the opening handshake. The request must arrive
  // without a pause of `pause_limit`. A peer that closes before its request
  // is complete gives an error text containing "Handshake not finished".
  Result<WebSocketRequest> accept_handshake(std::chrono::milliseconds pause_limit);

  // The next message, waiting at most `wait` for it to begin. A Ping frame is
  // answered with a Pong carrying its payload. Errors are the library's texts.
  Result<WebSocketMessage> read(std::chrono::milliseconds wait);

  // One text message, written whole before returning.
  Status send_text(std::string_view text);

  // A Close frame without a status code; nothing is awaited in return.
  Status send_close();

  int native_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
