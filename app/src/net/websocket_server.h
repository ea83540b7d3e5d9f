#pragma once
// The listening side of a WebSocket endpoint on the loopback address.
// Accepted sockets are handed to a WebSocketConnection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrel {

// A TCP listener on 127.0.0.1 (IPv4): address reuse on, close-on-exec,
// non-blocking accepts. Closed with the object.
class LoopbackListener {
 public:
  // Error: the operating system's text.
  static Result<LoopbackListener> open(uint16_t port, int backlog);

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  // The port asked for, or the one the system chose for port 0.
  uint16_t port() const { return port_; }

  struct Accepted {
    std::optional<int> fd;  // a blocking, close-on-exec socket; nothing when none came
    std::string error;      // the operating system's text of a failed accept
  };

  // Waits up to `wait` for a connection and accepts it. An interrupted
  // accept is repeated at once.
  Accepted accept_within(std::chrono::milliseconds wait);

 private:
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Answers a refused opening handshake with an HTTP error (`status`, such as
// "403 Forbidden", and `reason` as a plain-text body) if the socket takes it
// at once, and takes what the peer has sent so far. Waits for nothing; the
// socket stays open.
void answer_refusal(int fd, std::string_view status, std::string_view reason);

// Turns an accepted connection away before anything is set up for it:
// answer_refusal, then the socket is closed.
void refuse_connection(int fd, std::string_view status, std::string_view reason);

}  // namespace ostrel
