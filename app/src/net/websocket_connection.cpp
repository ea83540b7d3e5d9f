#include "net/websocket_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/text.h"

namespace ostrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The request line and headers of a handshake may not be longer.
constexpr size_t kMaxRequestHead = 8192;

constexpr std::string_view kHandshakeNotFinished =
    "Handshake not finished: the peer closed the connection before its request was complete";

// Follows the frame boundaries in the bytes read from the peer.
class FrameTracker {
 public:
  // How many bytes may be read without passing the end of the current frame.
  size_t bytes_to_boundary() const {
    if (payload_left_ > 0) return static_cast<size_t>(std::min<uint64_t>(payload_left_, SIZE_MAX));
    return header_size_ - have_;
  }

  bool at_boundary() const { return payload_left_ == 0 && have_ == 0; }

  void consume(const unsigned char* p, size_t n) {
    while (n > 0) {
      if (payload_left_ > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, payload_left_));
        payload_left_ -= take;
        p += take;
        n -= take;
        continue;
      }
      const size_t take = std::min(n, header_size_ - have_);
      std::memcpy(header_ + have_, p, take);
      have_ += take;
      p += take;
      n -= take;
      if (have_ == 2) {
        const unsigned len7 = header_[1] & 0x7f;
        header_size_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      }
      if (have_ == header_size_) {
        uint64_t length = header_[1] & 0x7f;
        if (length == 126) {
          length = (uint64_t{header_[2]} << 8) | header_[3];
        } else if (length == 127) {
          length = 0;
          for (int i = 2; i < 10; ++i) length = (length << 8) | header_[i];
        }
        payload_left_ = length;
        have_ = 0;
        header_size_ = 2;
      }
    }
  }

 private:
  unsigned char header_[14]{};
  size_t have_ = 0;
  size_t header_size_ = 2;
  uint64_t payload_left_ = 0;
};

// The socket as the WebSocket library sees it. Reads never pass the end of
// the frame being read, so between two messages no byte waits in the
// library's buffer and the socket's readiness alone tells whether another
// message has begun. (A read the library starts and that then times out
// would leave its stream unusable, so reads start only once bytes are there.)
class FrameBoundStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit FrameBoundStream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  bool at_frame_boundary() const { return frames_.at_boundary(); }

  // Fills at most the first non-empty buffer, as a partial read may.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    net::mutable_buffer target;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      target = *it;
      if (target.size() > 0) break;
    }
    target = net::buffer(target, frames_.bytes_to_boundary());
    const size_t n = socket_.read_some(target, ec);
    frames_.consume(static_cast<const unsigned char*>(target.data()), n);
    return n;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    return socket_.write_some(buffers, ec);
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    return socket_.write_some(buffers);
  }

  // The library's type checks ask for these; this program reads and writes
  // synchronously only.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  tcp::socket socket_;
  FrameTracker frames_;
};

// The end of the connection: no draining of what the peer may still send,
// which could wait forever on a peer that keeps its end open.
void teardown(beast::role_type, FrameBoundStream& stream, error_code& ec) {
  stream.socket().shutdown(net::socket_base::shutdown_both, ec);
  stream.socket().close(ec);
}

template <class Handler>
void async_teardown(beast::role_type role, FrameBoundStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}

// 1 when readable (or closed), 0 after `wait` without, -1 on error (errno set).
int wait_readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? 1 : r;
  }
}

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
    const size_t room = kMaxRequestHead - head.size();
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

tcp::socket adopt_socket(net::io_context& io, int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                  address.ss_family == AF_INET6;
  tcp::socket socket(io);
  error_code ec;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return socket;
}

}  // namespace

struct WebSocketConnection::Impl {
  explicit Impl(int fd) : ws(adopt_socket(io, fd)) {
    ws.auto_fragment(false);
  }

  Result<WebSocketMessage> read_control_frame();

  net::io_context io;
  websocket::stream<FrameBoundStream> ws;
};

// Ping and Pong frames between messages. The library would answer a ping
// itself but then go on waiting for a data frame, however long that takes.
Result<WebSocketMessage> WebSocketConnection::Impl::read_control_frame() {
  FrameBoundStream& stream = ws.next_layer();
  unsigned char frame[2 + 4 + 125];
  size_t got = 0;
  do {
    error_code ec;
    got += stream.read_some(net::buffer(frame + got, sizeof frame - got), ec);
    if (ec) return Error{ec.message()};
  } while (!stream.at_frame_boundary());

  const size_t length = frame[1] & 0x7f;
  const unsigned char* mask = frame + 2;
  std::string payload(length, '\0');
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(frame[6 + i] ^ mask[i % 4]);
  if ((frame[0] & 0x0f) == 0x9) {
    error_code ignored;
    ws.pong(websocket::ping_data(payload.data(), payload.size()), ignored);
  }
  return WebSocketMessage{};
}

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

  // A client's ping or pong: FIN set, opcode 9 or 10, masked, at most 125 bytes.
  // Anything else, valid or not, is the library's to read and judge.
  unsigned char peek[2];
  if (::recv(fd, peek, 2, MSG_PEEK | MSG_DONTWAIT) == 2 && (peek[0] == 0x89 || peek[0] == 0x8a) &&
      (peek[1] & 0x80) != 0 && (peek[1] & 0x7f) <= 125) {
    return impl_->read_control_frame();
  }

  beast::flat_buffer buffer;
  error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec == websocket::error::closed) return WebSocketMessage{WebSocketMessage::Kind::Closed, {}};
  if (ec) return Error{ec.message()};
  return WebSocketMessage{impl_->ws.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary,
                          beast::buffers_to_string(buffer.data())};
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
