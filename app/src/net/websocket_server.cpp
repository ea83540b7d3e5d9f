/*
 * Opens a TCP listener on the IPv4 loopback address, accepts connections from it with a bounded
 * wait, and turns unwanted connections away with a short HTTP error. open builds the listening
 * socket and then reads back the port actually bound. The move operations hand the descriptor over
 * by setting the source's to -1, so exactly one object closes it. accept_within polls before it
 * accepts, so a caller's loop can look at other conditions between waits.
 */
#include "net/websocket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text.h"

namespace ostrel {

Result<LoopbackListener> LoopbackListener::open(uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Every failed step closes fd before returning, so a failed open holds no descriptor.
  // getsockname overwrites address, which turns a requested port 0 into the port the system chose.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved first because close may change it.
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  return LoopbackListener(fd, ntohs(address.sin_port));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  other.fd_ = -1;
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    // The object's own descriptor is closed before it takes the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener::Accepted LoopbackListener::accept_within(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  // EINTR is treated like a timeout: an empty Accepted with no error text, and the caller waits
  // again.
  if (ready < 0 && errno != EINTR) return {std::nullopt, os_error_text(errno)};
  if (ready <= 0) return {};
  for (;;) {
    // On Linux the accepted socket does not inherit the listener's O_NONBLOCK, so it comes back
    // blocking.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return {fd, {}};
    if (errno == EINTR) continue;
    // The connection went away between poll and accept; this is reported as nothing accepted, not
    // as a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {std::nullopt, os_error_text(errno)};
  }
}

void answer_refusal(int fd, std::string_view status, std::string_view reason) {
  // MSG_DONTWAIT drops the answer rather than block when the send buffer is full; MSG_NOSIGNAL
  // keeps a closed peer from raising SIGPIPE.
  const std::string answer = "HTTP/1.1 " + std::string(status) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(reason.size()) + "\r\nConnection: close\r\n\r\n" + std::string(reason);
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // What the peer sent is taken first where it is there already: closing with
  // unread bytes resets the connection, which may drop the answer before the
  // peer has read it.
  char sink[4096];
  // At most four reads of 4096 bytes; the loop stops at the first recv that returns 0 or fails,
  // including EAGAIN.
  for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

void refuse_connection(int fd, std::string_view status, std::string_view reason) {
  answer_refusal(fd, status, reason);
  ::close(fd);
}

}  // namespace ostrel
