#pragma once
// The socket layer under both ends of this program's WebSocket connections
// (net/ only). Reads never pass the end of the frame being read, so between
// two messages no byte waits in the library's buffer and the socket's
// readiness alone tells whether another message has begun: a read waits with
// poll() and starts only once bytes are there. (A read the library starts and
// that then times out would leave its stream unusable.)
//
// Why not the library's own timeouts and control callback: its timeout option
// (websocket::stream_base::timeout) applies to asynchronous operations only,
// and these connections read and write synchronously, one thread each, so a
// blocking read or write there has no deadline at all. Its control callback
// runs inside read(), which answers a Ping and then goes on waiting for a
// data frame; the links need each Ping answered with a Pong and the read to
// come back, so they can look at their deadlines and stop requests between
// frames. The write limit (a peer that stops reading fails the write) has no
// counterpart in the library for synchronous writes either.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "common/result.h"
#include "common/stop_fd.h"
#include "net/websocket_message.h"

namespace ostrel::websocket_io {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The longest request or response head of an opening handshake.
inline constexpr size_t kMaxHandshakeHead = 8192;

// Follows the frame boundaries in the bytes read from the peer.
class FrameTracker {
 public:
  // How many bytes may be read without passing the end of the current frame.
  size_t bytes_to_boundary() const {
    if (payload_left_ > 0) return static_cast<size_t>(std::min<uint64_t>(payload_left_, SIZE_MAX));
    return header_size_ - have_;
  }

  bool at_boundary() const { return payload_left_ == 0 && have_ == 0; }

  void consume(const unsigned char* p, size_t n);

 private:
  unsigned char header_[14]{};
  size_t have_ = 0;
  size_t header_size_ = 2;
  uint64_t payload_left_ = 0;
};

// 1 when readable (or closed), 0 after `wait` without, -1 on error (errno set).
int wait_readable(int fd, std::chrono::milliseconds wait);

// Like wait_readable, but also returns early (with 0) once `wake_fd` is
// readable; a negative `wake_fd` is ignored.
int wait_readable_or_woken(int fd, int wake_fd, std::chrono::milliseconds wait);

// 1 when `fd` is ready for `events` before `deadline`, 0 when the deadline
// passed, -1 on error (errno set). With a `wake_fd` (not negative), also 0 as
// soon as that is readable and `fd` is not ready.
int wait_until_ready(int fd, short events, Clock::time_point deadline, int wake_fd = -1);

// Once the program ends, a write that the peer lets make no progress for this
// long is given up: a peer that stopped reading must not hold the exit, while
// one that reads takes what is still sent (its Close frame) well within it.
inline constexpr std::chrono::milliseconds kEndingWriteLimit{500};

// The socket as the WebSocket library sees it.
class FrameBoundStream {
 public:
  using executor_type = tcp::socket::executor_type;

  enum class Mode {
    Frames,        // reads stop at frame boundaries
    ResponseHead,  // reads stop at the blank line that ends an HTTP response head
  };

  explicit FrameBoundStream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  bool at_frame_boundary() const { return frames_.at_boundary(); }

  // Reads the response to an opening handshake byte for byte up to its blank
  // line, keeping a copy of it; the bytes after it stay in the socket.
  void read_response_head() {
    mode_ = Mode::ResponseHead;
    head_.clear();
    head_complete_ = false;
  }
  void read_frames() { mode_ = Mode::Frames; }
  // The response head read so far.
  const std::string& response_head() const { return head_; }

  // Reads and writes that cannot go on before the deadline fail with
  // net::error::timed_out; none: they wait as long as it takes.
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  bool deadline_passed() const { return deadline_ && Clock::now() >= *deadline_; }
  // A write that the peer lets make no progress for `limit` fails the same
  // way (a peer that stops reading cannot hold the writer); none: no limit.
  void set_write_limit(std::optional<std::chrono::milliseconds> limit) { write_limit_ = limit; }
  // Once `stop` is requested, writes have kEndingWriteLimit at most, also one
  // already waiting, and fail with net::error::operation_aborted when it
  // passes; a read that finds nothing waiting fails so at once, one already
  // waiting too.
  void set_stop(std::stop_token stop);

  // Fills at most the first non-empty buffer, as a partial read may.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    net::mutable_buffer target;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      target = *it;
      if (target.size() > 0) break;
    }
    if (!await(POLLIN, ec)) return 0;
    if (mode_ == Mode::ResponseHead) return read_head_part(target, ec);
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

  // Never blocks in the kernel past the deadline or the write limit: the
  // bytes go out without waiting, as many as the socket takes.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    iovec parts[kMaxWriteParts];
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < kMaxWriteParts; ++it) {
      const net::const_buffer part = *it;
      if (part.size() > 0) parts[count++] = iovec{const_cast<void*>(part.data()), part.size()};
    }
    ec = {};
    if (count == 0) return 0;
    return send_parts(parts, count, ec);
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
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
  static constexpr size_t kMaxWriteParts = 16;

  // Waits for readiness while a deadline, a stop or (for writes) a write
  // limit is set, and for writes also without one; false (with ec) when it
  // passed or the stop came.
  bool await(short events, error_code& ec);
  size_t send_parts(iovec* parts, size_t count, error_code& ec);
  size_t read_head_part(net::mutable_buffer target, error_code& ec);

  tcp::socket socket_;
  FrameTracker frames_;
  Mode mode_ = Mode::Frames;
  std::string head_;
  bool head_complete_ = false;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> write_limit_;
  std::stop_token stop_;
  std::unique_ptr<StopFd> stop_fd_;  // readable once stop_ is requested
};

// The end of the connection: no draining of what the peer may still send,
// which could wait forever on a peer that keeps its end open.
void teardown(beast::role_type, FrameBoundStream& stream, error_code& ec);

template <class Handler>
void async_teardown(beast::role_type role, FrameBoundStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}

using Stream = websocket::stream<FrameBoundStream>;

// True when the next frame waiting in the socket is a Ping or Pong of at most
// 125 bytes, masked when `masked` (frames from a client) or unmasked (frames
// from a server). Anything else, valid or not, is the library's to read and judge.
bool control_frame_waiting(int fd, bool masked);

// Reads that control frame; a Ping is answered with a Pong carrying its
// payload, and a Pong that cannot be written is the connection's failure.
// (The library would answer a ping itself but then go on waiting for a data
// frame, however long that takes.)
Result<WebSocketMessage> read_control_frame(Stream& ws);

// The next message of an open connection once bytes are waiting.
Result<WebSocketMessage> read_message(Stream& ws, bool peer_masks);

// Adopts a connected socket, closing it when it cannot be adopted. The
// socket's io_context makes its reactor with the first socket: an epoll
// instance, a timerfd and an eventfd. Where the descriptor table has no room
// for them the library throws boost::system::system_error
// ("eventfd_select_interrupter: Too many open files"); `fd` is closed then too.
tcp::socket adopt_socket(net::io_context& io, int fd);

// Makes a T that adopts a socket with adopt_socket (its constructor's
// arguments `args`), answering the library's throw as an error that names
// its cause ("cannot set up the connection: ..."), so that a table with no
// room ends one connection rather than the program.
template <class T, class... Args>
Result<std::unique_ptr<T>> make_adopting(Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const boost::system::system_error& e) {
    return Error::system_call(std::string("cannot set up the connection: ") + e.what());
  }
}

}  // namespace ostrel::websocket_io
