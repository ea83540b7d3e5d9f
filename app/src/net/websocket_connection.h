#pragma once
// One WebSocket connection over a blocking TCP socket. A read waits at most a
// given time and a read that finds nothing leaves the stream as it was, so
// the owner can do other work between reads and read again.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
  // Throws boost::system::system_error, with the socket closed, where the
  // descriptor table has no room for the library's own (see adopt_socket).
  explicit WebSocketConnection(int fd);
  // The same, answering that as an error which names its cause.
  static Result<std::unique_ptr<WebSocketConnection>> adopt(int fd);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // The server side of the opening handshake. The request must arrive
  // without a pause of `pause_limit` (and before the deadline). A peer that
  // closes before its request is complete gives a handshake_unfinished
  // error ("Handshake not finished: ..."). An Origin header holding control bytes counts
  // as missing; it does not fail the handshake.
  Result<WebSocketRequest> accept_handshake(std::chrono::milliseconds pause_limit);

  // From now on every read and write, the handshake's included, that cannot
  // go on before `deadline` fails with a time-out; none: no such limit.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // A write that the peer lets make no progress for `limit` fails with a
  // time-out (the deadline, when earlier, still counts).
  void set_write_limit(std::chrono::milliseconds limit);
  // Once `stop` is requested (the program ends), a write that the peer lets
  // make no progress for kEndingWriteLimit fails, one already waiting too,
  // and a read that would have to wait for the peer fails at once: a peer
  // that stopped reading or sending does not hold the end.
  void set_stop(std::stop_token stop);

  // The next message, waiting at most `wait` for it to begin (never past the
  // deadline), or less once `wake_fd` (when not negative) becomes readable.
  // A Ping frame is answered with a Pong carrying its payload. Errors are the
  // library's texts.
  Result<WebSocketMessage> read(std::chrono::milliseconds wait, int wake_fd = -1);

  // One text message, written whole before returning.
  Status send_text(std::string_view text);
  // Several text messages in order, written together (one write where the
  // socket takes them all).
  Status send_texts(const std::vector<std::string>& texts);

  // A Close frame without a status code; nothing is awaited in return.
  Status send_close();

  int native_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
