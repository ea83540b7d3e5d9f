/*
 * Gives tests the far end of a WebSocket link on a loopback port. Each accept call takes one
 * connection and deals with it in one of three ways. accept_upgrade does the handshake and hands
 * back a BridgePeer. accept_and_redirect answers with a 302. accept_and_stay_silent keeps the
 * connection open, unanswered, until the bridge ends. The request head is peeked rather than read,
 * so the upgrade path can let WebSocketConnection read it for the handshake while the head is
 * still kept for header().
 */
#include "support/fake_mcp_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text.h"
#include "net/websocket_connection.h"

namespace ostrel::test {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline already passed becomes a timeout of 0, a single check that does not wait. After EINTR
// the time left is computed again.
bool readable_before(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// The request head as it waits in the socket, left there.
std::optional<std::string> peek_head(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!readable_before(fd, deadline)) return std::nullopt;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) return std::nullopt;
    const std::string seen(buf, static_cast<size_t>(n));
    if (const size_t end = seen.find("\r\n\r\n"); end != std::string::npos) return seen.substr(0, end + 4);
    if (static_cast<size_t>(n) == sizeof buf) return std::nullopt;
    // More of the head is on its way.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5);
  }
}

// Keeps sending the rest after partial sends and gives up silently on error. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

BridgePeer::BridgePeer(int fd, std::string request_head) : wire_(fd), head_(std::move(request_head)) {}

// Scans the lines after the request line for one that starts with the name and a colon, compared
// after ascii_lower, and answers the trimmed rest. Answers an empty string when no line matches.
// For example, "Origin: x" gives "x" for header("origin").
std::string BridgePeer::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name) + ":";
  size_t start = head_.find("\r\n");
  while (start != std::string::npos && start + 2 < head_.size()) {
    start += 2;
    const size_t end = head_.find("\r\n", start);
    const std::string line = head_.substr(start, end - start);
    if (ascii_lower(line).starts_with(wanted)) return std::string(trim_text(line.substr(wanted.size())));
    start = end;
  }
  return {};
}

// Builds one final, unmasked frame: 0x80 (FIN) with the opcode, then the length. A length under
// 126 fits in one byte. Up to 0xffff it is 126 plus two big-endian bytes, so 300 gives 126, 0x01,
// 0x2c. Longer payloads use 127 plus eight big-endian bytes.
void BridgePeer::send_frame(uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  frame += payload;
  wire_.send_raw(frame);
}

FakeMcpBridge::FakeMcpBridge() : FakeMcpBridge(listen_on_loopback_port(0)) {}

// Takes the port from the socket it is given, so a test can pass a listening socket it prepared
// itself.
FakeMcpBridge::FakeMcpBridge(int listening_fd) : listen_fd_(listening_fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

// Silent connections close only here, so their clients see the close only when the bridge ends.
FakeMcpBridge::~FakeMcpBridge() {
  for (int fd : silent_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// -1 on timeout. accept4 may also answer -1.
int FakeMcpBridge::accept_within(std::chrono::milliseconds limit) {
  if (!readable_before(listen_fd_, Clock::now() + limit)) return -1;
  return ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// Nothing is accepted; the connection stays queued for a later accept call.
bool FakeMcpBridge::connection_waiting(std::chrono::milliseconds limit) {
  return readable_before(listen_fd_, Clock::now() + limit);
}

// A connection that closes or sends no head within 10 seconds is closed and answers nullptr. The
// dup keeps the socket open through wire after the upgrade object is gone. When the handshake
// fails, only wire is closed here.
std::unique_ptr<BridgePeer> FakeMcpBridge::accept_upgrade(std::chrono::milliseconds limit) {
  const int fd = accept_within(limit);
  if (fd < 0) return nullptr;
  auto head = peek_head(fd, 10s);
  if (!head) {
    ::close(fd);
    return nullptr;
  }
  // The server side of the program does the upgrade; the frames after it are
  // read and written here by hand, on a second descriptor of the socket.
  const int wire = ::dup(fd);
  {
    WebSocketConnection upgrade(fd);
    if (!upgrade.accept_handshake(10s)) {
      ::close(wire);
      return nullptr;
    }
  }
  return std::make_unique<BridgePeer>(wire, std::move(*head));
}

// Reads exactly the peeked head with MSG_WAITALL, so the request is consumed before the 302 is
// sent. It answers the head so the test can look at the request. With no head, the connection is
// closed unanswered and nullopt comes back.
std::optional<std::string> FakeMcpBridge::accept_and_redirect(const std::string& location,
                                                              std::chrono::milliseconds limit) {
  const int fd = accept_within(limit);
  if (fd < 0) return std::nullopt;
  auto head = peek_head(fd, 10s);
  if (head) {
    std::string drained(head->size(), '\0');
    (void)::recv(fd, drained.data(), drained.size(), MSG_WAITALL);
    send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  }
  ::close(fd);
  return head;
}

// The descriptor stays in silent_, so the client waits for a reply that never comes until the
// destructor closes it.
bool FakeMcpBridge::accept_and_stay_silent(std::chrono::milliseconds limit) {
  const int fd = accept_within(limit);
  if (fd < 0) return false;
  silent_.push_back(fd);
  return true;
}

}  // namespace ostrel::test
