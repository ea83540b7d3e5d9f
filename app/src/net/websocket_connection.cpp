#include "net/websocket_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "common/text.h"
#include "net/websocket_stream.h"

namespace ostrel {
namespace {

using namespace websocket_io;
namespace http = beast::http;

constexpr std::string_view kHandshakeNotFinished =
    "Handshake not finished: the peer closed the connection before its request was complete";

// The request line and headers, up to and including the blank line that ends
// them. Bytes after it stay in the socket: they belong to the WebSocket stream.
Result<std::string> read_request_head(int fd, std::chrono::milliseconds pause_limit) {
  std::string head;
  char buf[4096];
  for (;;) {
    const int ready = wait_readable(fd, pause_limit);
    if (ready == 0) {
      return Error{"timed out: the request paused for more than " + std::to_string(pause_limit.count()) + " ms"};
    }
    if (ready < 0) return Error{os_error_text(errno)};
    const size_t room = kMaxHandshakeHead - head.size();
    if (room == 0) return Error{"the request header is too large"};
    const ssize_t n = ::recv(fd, buf, std::min(room, sizeof buf), MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return Error{std::string(kHandshakeNotFinished)};
      return Error{os_error_text(errno)};
    }
    if (n == 0) return Error{std::string(kHandshakeNotFinished)};

    const size_t scan_from = head.size() < 3 ? 0 : head.size() - 3;
    const std::string joined = head.substr(scan_from) + std::string(buf, static_cast<size_t>(n));
    const size_t end = joined.find("\r\n\r\n");
    const size_t take = end == std::string::npos ? static_cast<size_t>(n) : scan_from + end + 4 - head.size();
    size_t got = 0;
    while (got < take) {
      const ssize_t r = ::recv(fd, buf + got, take - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error{os_error_text(errno)};
      if (r == 0) return Error{std::string(kHandshakeNotFinished)};
      got += static_cast<size_t>(r);
    }
    head.append(buf, take);
    if (end != std::string::npos) return head;
  }
}

std::string visible_header_value(std::string_view value) {
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
  return visible ? std::string(value) : std::string();
}

}  // namespace

struct WebSocketConnection::Impl {
  explicit Impl(int fd) : ws(adopt_socket(io, fd)) {
    ws.auto_fragment(false);
  }

  net::io_context io;
  websocket::stream<FrameBoundStream> ws;
};

WebSocketConnection::WebSocketConnection(int fd) : impl_(std::make_unique<Impl>(fd)) {}

WebSocketConnection::~WebSocketConnection() {
  error_code ignored;
  impl_->ws.next_layer().socket().close(ignored);
}

int WebSocketConnection::native_handle() const {
  return const_cast<Impl&>(*impl_).ws.next_layer().socket().native_handle();
}

Result<WebSocketRequest> WebSocketConnection::accept_handshake(std::chrono::milliseconds pause_limit) {
  auto head = read_request_head(native_handle(), pause_limit);
  if (!head) return Error{head.error()};

  http::request_parser<http::empty_body> parser;
  error_code ec;
  parser.put(net::buffer(*head), ec);
  if (ec && ec != http::error::need_more) return Error{ec.message()};
  if (!parser.is_header_done()) return Error{"incomplete request header"};
  const http::request<http::empty_body>& request = parser.get();

  WebSocketRequest result;
  result.target = std::string(request.target());
  const auto origin = request[http::field::origin];
  result.origin = visible_header_value(std::string_view(origin.data(), origin.size()));

  impl_->ws.accept(request, ec);
  if (ec) return Error{ec.message()};
  return result;
}

Result<WebSocketMessage> WebSocketConnection::read(std::chrono::milliseconds wait) {
  const int fd = native_handle();
  const int ready = wait_readable(fd, wait);
  if (ready == 0) return WebSocketMessage{};
  if (ready < 0) return Error{os_error_text(errno)};
  return read_message(impl_->ws, true);
}

Status WebSocketConnection::send_text(std::string_view text) {
  error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text.data(), text.size()), ec);
  if (ec) return Error{ec.message()};
  return {};
}

Status WebSocketConnection::send_close() {
  static constexpr unsigned char kCloseFrame[2] = {0x88, 0x00};
  error_code ec;
  net::write(impl_->ws.next_layer().socket(), net::buffer(kCloseFrame), ec);
  if (ec) return Error{ec.message()};
  return {};
}

}  // namespace ostrel
