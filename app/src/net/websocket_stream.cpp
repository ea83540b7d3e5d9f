/*
 * Provides the socket layer beneath Beast WebSocket streams. FrameTracker parses frame headers
 * from the bytes as they are read, so FrameBoundStream::read_some never reads past the end of a
 * frame. Poll-based waits give otherwise blocking synchronous calls a deadline, a write limit and
 * a stop. await gates every read and write; send_parts then writes without blocking. In
 * ResponseHead mode, read_head_part consumes bytes only up to the blank line of the response head.
 * read_message reads a small waiting Ping or Pong itself through read_control_frame, so the call
 * returns after the Pong.
 */
#include "net/websocket_stream.h"

#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "common/text.h"

namespace ostrel::websocket_io {
namespace {

int poll_ms(std::chrono::milliseconds wait) {
  // A negative wait becomes 0, a poll that does not wait, rather than poll's infinite wait. Longer
  // waits are capped at INT32_MAX ms so the int conversion cannot overflow.
  return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT32_MAX));
}

}  // namespace

// Each pass either skips payload bytes of the current frame or collects header bytes. Once two
// header bytes are in, the full header size is known. Example: a second byte of 0xFE (mask bit
// set, length 126) gives 2+2+4 = 8 bytes. A frame with an empty payload is at a boundary right
// after its header.
void FrameTracker::consume(const unsigned char* p, size_t n) {
  while (n > 0) {
    if (payload_left_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, payload_left_));
      payload_left_ -= take;
      p += take;
      n -= take;
      continue;
    }
    // header_size_ is at most 14 (2 + 8 + 4), so the copy fits header_.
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
        // A 64-bit big-endian length from bytes 2 to 9; the mask key bytes are only counted.
        for (int i = 2; i < 10; ++i) length = (length << 8) | header_[i];
      }
      payload_left_ = length;
      // The next frame starts again from a 2-byte header.
      have_ = 0;
      header_size_ = 2;
    }
  }
}

int wait_readable(int fd, std::chrono::milliseconds wait) { return wait_readable_or_woken(fd, -1, wait); }

int wait_readable_or_woken(int fd, int wake_fd, std::chrono::milliseconds wait) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    const int r = ::poll(p, count, poll_ms(wait));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // revents also carries POLLHUP and POLLERR, so a closed socket counts as readable. When only
    // the wake descriptor fired, the result is 0.
    return p[0].revents != 0 ? 1 : 0;
  }
}

int wait_until_ready(int fd, short events, Clock::time_point deadline, int wake_fd) {
  pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    // Rounding up turns 0.3 ms left into a 1 ms wait rather than a string of zero-timeout polls
    // before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline: one last look without waiting, the peer may be ready just now.
    const int r = ::poll(p, count, left.count() <= 0 ? 0 : poll_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (p[0].revents != 0) return 1;
    // r > 0 while fd is not ready means the wake descriptor fired. A timeout before the deadline,
    // as after a capped wait, loops again.
    if (r > 0 || left.count() <= 0) return 0;
  }
}

void FrameBoundStream::set_stop(std::stop_token stop) {
  // A token that can never be stopped gets no descriptor, so await takes its plain paths.
  stop_fd_.reset();
  stop_ = std::move(stop);
  if (stop_.stop_possible()) stop_fd_ = std::make_unique<StopFd>(stop_);
}

// For a write, the deadline used is the earlier of the set deadline and now plus the write limit.
// Example: a deadline 10 s away and a 2 s limit give at most 2 s.
bool FrameBoundStream::await(short events, error_code& ec) {
  const bool writing = (events & POLLOUT) != 0;
  std::optional<Clock::time_point> deadline = deadline_;
  if (write_limit_ && writing) {
    const Clock::time_point limit = Clock::now() + *write_limit_;
    deadline = deadline ? std::min(*deadline, limit) : limit;
  }
  const int fd = socket_.native_handle();
  const int stop_fd = stop_fd_ ? stop_fd_->fd() : -1;
  if (!writing && stop_fd >= 0) {
    // Once the program ends, a read takes what has come and waits for nothing more.
    const int ready = wait_until_ready(fd, events, deadline.value_or(Clock::time_point::max()), stop_fd);
    if (ready > 0) return true;
    if (ready < 0) {
      ec = error_code(errno, boost::system::system_category());
    } else {
      // A 0 from wait_until_ready means either the stop descriptor woke it or the deadline passed;
      // the stop state tells which.
      ec = stop_.stop_requested() ? error_code(net::error::operation_aborted) : error_code(net::error::timed_out);
    }
    return false;
  }
  if (!deadline) {
    // A read blocks in the socket itself; a write never does (see send_parts).
    if (!writing) return true;
    deadline = Clock::time_point::max();
  }
  bool ending = false;
  if (writing && stop_fd >= 0) {
    // With the stop already requested, the first wait is skipped and only the ending limit
    // applies.
    if (!stop_.stop_requested()) {
      const int ready = wait_until_ready(fd, events, *deadline, stop_fd);
      if (ready > 0) return true;
      if (ready < 0 || !stop_.stop_requested()) {
        ec = ready == 0 ? error_code(net::error::timed_out) : error_code(errno, boost::system::system_category());
        return false;
      }
    }
    // The program ends: the write has what is left of its time, at most the
    // ending limit.
    const Clock::time_point ending_limit = Clock::now() + kEndingWriteLimit;
    // ending is set only when the ending limit shortens the wait. Example: with the deadline 200
    // ms away, the deadline stays, and its expiry reports timed_out.
    if (ending_limit < *deadline) {
      deadline = ending_limit;
      ending = true;
    }
  }
  // No wake descriptor here: once the stop is requested it is readable and would end this wait at
  // once.
  const int ready = wait_until_ready(fd, events, *deadline);
  if (ready > 0) return true;
  if (ready < 0) {
    ec = error_code(errno, boost::system::system_category());
  } else {
    ec = ending ? error_code(net::error::operation_aborted) : error_code(net::error::timed_out);
  }
  return false;
}

size_t FrameBoundStream::send_parts(iovec* parts, size_t count, error_code& ec) {
  for (;;) {
    if (!await(POLLOUT, ec)) return 0;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent);
    // EAGAIN after readiness goes back to await, so how long a write may wait is bounded only by
    // await. A partial count is returned as it is.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

// Peeks first and then consumes only through the blank line, so the frame bytes after the head
// stay in the socket. room keeps head_ within kMaxHandshakeHead, and a full head without a blank
// line fails on the next call.
size_t FrameBoundStream::read_head_part(net::mutable_buffer target, error_code& ec) {
  if (head_complete_) {
    // Whatever follows the head (a body) is of no use to this program.
    ec = beast::http::error::end_of_stream;
    return 0;
  }
  if (head_.size() >= kMaxHandshakeHead) {
    ec = beast::http::error::header_limit;
    return 0;
  }
  const int fd = socket_.native_handle();
  const size_t room = std::min(target.size(), kMaxHandshakeHead - head_.size());
  auto* out = static_cast<char*>(target.data());
  ssize_t peeked;
  do {
    peeked = ::recv(fd, out, room, MSG_PEEK);
  } while (peeked < 0 && errno == EINTR);
  if (peeked < 0) {
    ec = error_code(errno, boost::system::system_category());
    return 0;
  }
  if (peeked == 0) {
    ec = net::error::eof;
    return 0;
  }
  // The blank line may straddle what was read before and what is peeked now.
  const size_t carried = std::min<size_t>(head_.size(), 3);
  const std::string joined = head_.substr(head_.size() - carried) + std::string(out, static_cast<size_t>(peeked));
  const size_t end = joined.find("\r\n\r\n");
  // Example: head_ ends in "\r\n\r" and the peek starts with "\n" followed by frame bytes. carried
  // is 3, the match is at 0, and take = 0 + 4 − 3 = 1: only the "\n" is consumed.
  const size_t take = end == std::string::npos ? static_cast<size_t>(peeked) : end + 4 - carried;
  size_t got = 0;
  while (got < take) {
    const ssize_t r = ::recv(fd, out + got, take - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ec = r == 0 ? error_code(net::error::eof) : error_code(errno, boost::system::system_category());
      return got;
    }
    got += static_cast<size_t>(r);
  }
  head_.append(out, take);
  head_complete_ = end != std::string::npos;
  return take;
}

void teardown(beast::role_type, FrameBoundStream& stream, error_code& ec) {
  stream.socket().shutdown(net::socket_base::shutdown_both, ec);
  stream.socket().close(ec);
}

// 0x89 and 0x8a are Ping and Pong with FIN set, and the exact match requires clear RSV bits. A
// length of at most 125 keeps the frame within read_control_frame's buffer. Fewer than two waiting
// bytes gives false.
bool control_frame_waiting(int fd, bool masked) {
  unsigned char peek[2];
  if (::recv(fd, peek, 2, MSG_PEEK | MSG_DONTWAIT) != 2) return false;
  const bool ping_or_pong = peek[0] == 0x89 || peek[0] == 0x8a;
  return ping_or_pong && ((peek[1] & 0x80) != 0) == masked && (peek[1] & 0x7f) <= 125;
}

Result<WebSocketMessage> read_control_frame(Stream& ws) {
  FrameBoundStream& stream = ws.next_layer();
  // The largest frame control_frame_waiting accepts: a 2-byte header, a 4-byte mask key and 125
  // payload bytes.
  unsigned char frame[2 + 4 + 125];
  size_t got = 0;
  do {
    error_code ec;
    got += stream.read_some(net::buffer(frame + got, sizeof frame - got), ec);
    if (ec) return Error::connection_failed(ec.message());
  } while (!stream.at_frame_boundary());

  const size_t length = frame[1] & 0x7f;
  const bool masked = (frame[1] & 0x80) != 0;
  const unsigned char* mask = frame + 2;
  const unsigned char* data = frame + (masked ? 6 : 2);
  std::string payload(length, '\0');
  // Unmasking XORs each byte with the key byte at i % 4.
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(masked ? data[i] ^ mask[i % 4] : data[i]);
  // A Pong is read and dropped; both kinds return an empty WebSocketMessage.
  if ((frame[0] & 0x0f) == 0x9) {
    // A Pong the peer does not take may have gone out in part, and the
    // library fails everything after it: the connection ends here, as it
    // does when the library sends the Pong inside its own read.
    error_code ec;
    ws.pong(websocket::ping_data(payload.data(), payload.size()), ec);
    if (ec) return Error::connection_failed(ec.message());
  }
  return WebSocketMessage{};
}

Result<WebSocketMessage> read_message(Stream& ws, bool peer_masks) {
  // Peeking the socket works because no frame bytes stay buffered between messages.
  if (control_frame_waiting(ws.next_layer().socket().native_handle(), peer_masks)) return read_control_frame(ws);
  beast::flat_buffer buffer;
  error_code ec;
  ws.read(buffer, ec);
  // A closed connection is reported as a message kind, not as an error.
  if (ec == websocket::error::closed) return WebSocketMessage{WebSocketMessage::Kind::Closed, {}};
  if (ec) return Error::connection_failed(ec.message());
  return WebSocketMessage{ws.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary,
                          beast::buffers_to_string(buffer.data())};
}

tcp::socket adopt_socket(net::io_context& io, int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The address family picks the protocol passed to assign; a failed getsockname falls back to
  // IPv4.
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                  address.ss_family == AF_INET6;
  try {
    // The one call that throws: the first socket of `io` makes its reactor.
    tcp::socket socket(io);
    error_code ec;
    socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    // On a failed assign the descriptor is closed and a socket that is not open is returned.
    if (ec) ::close(fd);
    return socket;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace ostrel::websocket_io
