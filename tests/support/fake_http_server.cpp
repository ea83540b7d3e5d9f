#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/text.h"

namespace ostrel::test {
namespace {

// addr starts zeroed, so this answers 0 if getsockname fails.
uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
// SOCK_CLOEXEC keeps the socket out of programs the tests start.
int bound_loopback_socket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

// Any code not listed gets the generic phrase, for example 404 is sent as "HTTP/1.1 404 Status".
std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Leading spaces and tabs are dropped, and trailing spaces, tabs and carriage returns.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Scans headers in the order sent and answers the first whose name equals the wanted one after
// ascii_lower on both sides. Answers nullopt when none matches.
std::optional<std::string> SeenHttpRequest::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (ascii_lower(n) == wanted) return v;
  }
  return std::nullopt;
}

// The target is searched as well as the body and the header values. Header names are not searched.
bool SeenHttpRequest::mentions(std::string_view text) const {
  if (body.find(text) != std::string::npos || target.find(text) != std::string::npos) return true;
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return h.second.find(text) != std::string::npos; });
}

// Content-Type goes after the caller's headers, and hold stays false, so the reply is sent at
// once.
FakeHttpReply json_reply(const Json& body, int status, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return FakeHttpReply{status, std::move(headers), to_compact_json(body), false};
}

// The socket and the wake pipe exist before the thread starts, so serve never polls an unset
// descriptor. The backlog of 16 lets clients queue while one connection is being served.
FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = bound_loopback_socket();
  if (listen(listen_fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("listen failed");
  port_ = bound_port(listen_fd_);
  thread_ = std::thread([this] { serve(); });
}

// The byte is never read, so wake_[0] stays readable and every later wait_readable or
// wait_writable answers false. serve then returns, and the join comes before the descriptors are
// closed.
FakeHttpServer::~FakeHttpServer() {
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Answers a copy made under the lock, so the caller can use it while the server thread appends.
std::vector<SeenHttpRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The predicate also counts requests read before the call, and it covers spurious wakeups.
bool FakeHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool FakeHttpServer::wait_for_held_close(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return held_closes_ > 0; });
}

// False when the server is ending.
bool FakeHttpServer::wait_readable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return fds[1].revents == 0;
}

// Unlike wait_readable, this also answers false when fd reports an error or a hang-up.
bool FakeHttpServer::wait_writable(int fd) {
  pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return fds[1].revents == 0 && (fds[0].revents & (POLLERR | POLLHUP)) == 0;
}

// A failed accept is skipped, and the loop goes back to waiting.
void FakeHttpServer::serve() {
  while (wait_readable(listen_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    close(fd);
  }
}

// For example, the line "POST /v1?x=1 HTTP/1.1" gives method "POST" and target "/v1?x=1". Bytes
// that arrive after Content-Length bytes of body are ignored.
void FakeHttpServer::serve_connection(int fd) {
  std::string in;
  char buf[65536];
  auto read_more = [&] {
    if (!wait_readable(fd)) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  auto send_all = [&](std::string_view out) {
    while (!out.empty()) {
      if (!wait_writable(fd)) return false;
      ssize_t n = send(fd, out.data(), std::min<size_t>(out.size(), 65536), MSG_NOSIGNAL);
      if (n <= 0) return false;
      out.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };

  size_t head_end;
  // The head may arrive in pieces. If the client closes before the blank line, nothing is
  // recorded.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  SeenHttpRequest request;
  std::string_view head(in.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t content_length = 0;
  // head stops before the final blank line, so the last header runs to the end of head. Lines
  // without a colon are skipped.
  while (line_end != std::string_view::npos) {
    const size_t from = line_end + 2;
    line_end = head.find("\r\n", from);
    std::string_view line = head.substr(from, line_end == std::string_view::npos ? std::string_view::npos
                                                                                  : line_end - from);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim_ascii(line.substr(0, colon)));
    std::string value(trim_ascii(line.substr(colon + 1)));
    // When Content-Length appears more than once, the last one counts. A value that is not a
    // number gives 0, so no body is read.
    if (ascii_lower(name) == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // A client that sends this header waits for the interim reply before it sends the body, so the
  // reply goes out before the body is read.
  if (auto expect = request.header("Expect"); expect && ascii_lower(*expect) == "100-continue") {
    if (!send_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
  }
  // The 4 skips the CRLF CRLF that ends the head.
  const size_t body_from = head_end + 4;
  while (in.size() < body_from + content_length) {
    if (!read_more()) return;
  }
  request.body = in.substr(body_from, content_length);

  // The handler runs on the server thread before the request is recorded, so requests() shows it
  // only after the handler returns.
  FakeHttpReply reply = handler_(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();

  // Whatever the client sends is read and dropped. A close or error by the client counts as a held
  // close. If the server ends first, the connection returns without counting.
  if (reply.hold) {
    // The client ends a held request by closing its side.
    while (wait_readable(fd)) {
      if (recv(fd, buf, sizeof buf, 0) <= 0) {
        {
          std::lock_guard lock(mutex_);
          ++held_closes_;
        }
        changed_.notify_all();
        return;
      }
    }
    return;
  }
  // Status line with reason, then the caller's headers in their order, then a Content-Length taken
  // from the body and Connection: close.
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (send_all(out)) send_all(reply.body);
  // Closing the write side tells the client the reply is over. serve closes the descriptor
  // afterwards.
  shutdown(fd, SHUT_WR);
}

// The shared state makes every copy of the returned function share one position. For example,
// replies A and B answer A, B, B, B.
FakeHttpServer::Handler replies_in_order(std::vector<FakeHttpReply> replies) {
  auto state = std::make_shared<std::pair<std::vector<FakeHttpReply>, size_t>>(std::move(replies), 0);
  return [state](const SeenHttpRequest&) {
    auto& [list, next] = *state;
    const size_t at = std::min(next, list.size() - 1);
    ++next;
    return list[at];
  };
}

// Bound but never listening, so connections to this port are refused. No other socket can take the
// port while this object lives.
RefusingPort::RefusingPort() {
  fd_ = bound_loopback_socket();
  port_ = bound_port(fd_);
}

RefusingPort::~RefusingPort() { close(fd_); }

std::string RefusingPort::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace ostrel::test
