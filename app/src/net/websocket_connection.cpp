/*
 * Serves the server end of a WebSocket connection over an accepted blocking socket.
 * accept_handshake reads the request head itself, peeking so that it takes bytes only up to the
 * blank line and no frame bytes. It then drops Origin fields that hold control bytes, parses the
 * head with Beast and lets the library accept the upgrade. The deadline is kept both in Impl, for
 * the waits done here, and in the FrameBoundStream, for the library's reads and writes, so
 * set_deadline is where it must change. Afterwards, read polls with a bounded wait before handing
 * over to the library, and the send methods write through the stream.
 */
#include "net/websocket_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "common/text.h"
#include "net/websocket_server.h"
#include "net/websocket_stream.h"

namespace ostrel {
namespace {

using namespace websocket_io;
namespace http = beast::http;

// The text given when the peer closes or resets before the blank line that ends its request.
constexpr std::string_view kHandshakeNotFinished =
    "Handshake not finished: the peer closed the connection before its request was complete";

// The request line and headers, up to and including the blank line that ends
// them. Bytes after it stay in the socket: they belong to the WebSocket stream.
Result<std::string> read_request_head(int fd, std::chrono::milliseconds pause_limit,
                                      std::optional<Clock::time_point> deadline) {
  std::string head;
  char buf[4096];
  for (;;) {
    // Each pass waits at most pause_limit for more bytes, or less when the deadline is nearer, so
    // a peer that sends slowly fails on whichever comes first.
    std::chrono::milliseconds wait = pause_limit;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Error::timed_out("timed out: the request did not arrive in time");
      wait = std::min(wait, left);
    }
    const int ready = wait_readable(fd, wait);
    if (ready == 0) {
      // A shortened wait that ran out means the deadline was reached, not the pause limit.
      if (wait < pause_limit) return Error::timed_out("timed out: the request did not arrive in time");
      return Error::timed_out("timed out: the request paused for more than " + std::to_string(pause_limit.count()) +
                              " ms");
    }
    if (ready < 0) return os_error(errno);
    // Once the head fills kMaxHandshakeHead without a blank line, it is refused as invalid, which
    // accept_handshake answers with 400.
    const size_t room = kMaxHandshakeHead - head.size();
    if (room == 0) return Error::invalid("the request header is too large");
    // MSG_PEEK leaves the bytes in the socket. Only the bytes up to the blank line are taken
    // below, so frame bytes sent right after the request stay for the stream.
    const ssize_t n = ::recv(fd, buf, std::min(room, sizeof buf), MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset is treated like an orderly close before the request was complete.
      if (errno == ECONNRESET) return Error::handshake_unfinished(std::string(kHandshakeNotFinished));
      return os_error(errno);
    }
    if (n == 0) return Error::handshake_unfinished(std::string(kHandshakeNotFinished));

    // The last three bytes of the head are joined to the new data, so a blank line split across
    // two reads is still found.
    const size_t scan_from = head.size() < 3 ? 0 : head.size() - 3;
    const std::string joined = head.substr(scan_from) + std::string(buf, static_cast<size_t>(n));
    const size_t end = joined.find("\r\n\r\n");
    // Example: head is 20 bytes ending in "x\r\n", so scan_from is 17; a peek of "\r\nabc" gives
    // joined "x\r\n\r\nabc", end 1 and take 17+1+4-20 = 2. Without a blank line, every peeked byte
    // is taken.
    const size_t take = end == std::string::npos ? static_cast<size_t>(n) : scan_from + end + 4 - head.size();
    size_t got = 0;
    // Receives for real the bytes just peeked, looping over partial reads.
    while (got < take) {
      const ssize_t r = ::recv(fd, buf + got, take - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return os_error(errno);
      if (r == 0) return Error::handshake_unfinished(std::string(kHandshakeNotFinished));
      got += static_cast<size_t>(r);
    }
    head.append(buf, take);
    if (end != std::string::npos) return head;
  }
}

bool is_control_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Tab is allowed, as in header values; DEL counts as a control byte.
  return (b < 0x20 && b != '\t') || b == 0x7f;
}

// The head without its Origin fields that hold control bytes (a field with
// its folded continuation lines): the library refuses the whole request for
// such a value, where an unreadable Origin only counts as a missing one.
std::string without_unreadable_origin(std::string_view head) {
  // Lines are split at CRLF, and a last line without one is kept as it is.
  std::vector<std::string_view> lines;  // each with its line end
  for (size_t start = 0; start < head.size();) {
    const size_t end = head.find("\r\n", start);
    const size_t next = end == std::string_view::npos ? head.size() : end + 2;
    lines.push_back(head.substr(start, next - start));
    start = next;
  }
  const auto content = [](std::string_view line) {
    return line.ends_with("\r\n") ? line.substr(0, line.size() - 2) : line;
  };
  const auto folded = [&](std::string_view line) {
    const std::string_view text = content(line);
    return !text.empty() && (text.front() == ' ' || text.front() == '\t');
  };

  // The request line is copied as it is; field groups start at index 1.
  std::string out(lines.empty() ? std::string_view() : lines.front());
  for (size_t i = 1; i < lines.size();) {
    size_t end = i + 1;
    while (end < lines.size() && folded(lines[end])) ++end;
    const std::string_view first = content(lines[i]);
    const size_t colon = first.find(':');
    bool unreadable = false;
    // The name is compared in lower case, so "ORIGIN" matches, but a space before the colon makes
    // it a different name.
    if (colon != std::string_view::npos && ascii_lower(first.substr(0, colon)) == "origin") {
      for (size_t k = i; k < end && !unreadable; ++k) {
        const std::string_view value = k == i ? first.substr(colon + 1) : content(lines[k]);
        // Any control byte in the value or its continuation lines drops the whole group, for
        // example "Origin: a\x01b\r\n". The blank line that ends the head has no colon and is
        // always kept.
        unreadable = std::any_of(value.begin(), value.end(), is_control_byte);
      }
    }
    if (!unreadable) {
      for (size_t k = i; k < end; ++k) out += lines[k];
    }
    i = end;
  }
  return out;
}

std::string visible_header_value(std::string_view value) {
  // Accepts tab and 0x20 to 0x7e; any other byte, 0x80 and above included, empties the whole
  // value.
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
  // Kept here as well as in the stream, because read_request_head and read use it for their own
  // waits.
  std::optional<Clock::time_point> deadline;
};

WebSocketConnection::WebSocketConnection(int fd) : impl_(std::make_unique<Impl>(fd)) {
  // A reply or a result goes out at once, not after the peer's delayed
  // acknowledgement of the message before it.
  const int on = 1;
  (void)::setsockopt(native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<std::unique_ptr<WebSocketConnection>> WebSocketConnection::adopt(int fd) {
  return make_adopting<WebSocketConnection>(fd);
}

WebSocketConnection::~WebSocketConnection() {
  error_code ignored;
  // The error is ignored because a destructor cannot report it.
  impl_->ws.next_layer().socket().close(ignored);
}

int WebSocketConnection::native_handle() const {
  return const_cast<Impl&>(*impl_).ws.next_layer().socket().native_handle();
}

void WebSocketConnection::set_deadline(std::optional<Clock::time_point> deadline) {
  // Set in both places, so the waits done here and the library's I/O see the same deadline.
  impl_->deadline = deadline;
  impl_->ws.next_layer().set_deadline(deadline);
}

void WebSocketConnection::set_write_limit(std::chrono::milliseconds limit) {
  impl_->ws.next_layer().set_write_limit(limit);
}

void WebSocketConnection::set_stop(std::stop_token stop) { impl_->ws.next_layer().set_stop(std::move(stop)); }

Result<WebSocketRequest> WebSocketConnection::accept_handshake(std::chrono::milliseconds pause_limit) {
  // A peer that is still there learns why its request was not taken, as
  // the library tells one whose request is no upgrade ("400 Bad Request");
  // one that has gone, or whose socket failed, gets nothing.
  const auto refused = [this](Error error, std::string_view status) {
    answer_refusal(native_handle(), status, error.text());
    return error;
  };
  auto head = read_request_head(native_handle(), pause_limit, impl_->deadline);
  // A time-out is answered with 408 and an oversized head with 400; other errors return
  // unanswered.
  if (!head && head.error().is(ErrorKind::timed_out)) return refused(head.error(), "408 Request Timeout");
  if (!head && head.error().is(ErrorKind::invalid)) return refused(head.error(), "400 Bad Request");
  if (!head) return head.error();
  // The library sees no unreadable Origin at all, so result.origin below comes out empty for it.
  const std::string parsed_head = without_unreadable_origin(*head);

  http::request_parser<http::empty_body> parser;
  error_code ec;
  parser.put(net::buffer(parsed_head), ec);
  // need_more is tolerated because the request has an empty body; is_header_done alone decides.
  if (ec && ec != http::error::need_more) return refused(Error::connection_failed(ec.message()), "400 Bad Request");
  if (!parser.is_header_done()) return refused(Error::invalid("incomplete request header"), "400 Bad Request");
  const http::request<http::empty_body>& request = parser.get();

  WebSocketRequest result;
  result.target = std::string(request.target());
  const auto origin = request[http::field::origin];
  result.origin = visible_header_value(std::string_view(origin.data(), origin.size()));

  // The library checks the upgrade fields and writes its own answer, a refusal included.
  impl_->ws.accept(request, ec);
  if (ec) return Error::connection_failed(ec.message());
  return result;
}

Result<WebSocketMessage> WebSocketConnection::read(std::chrono::milliseconds wait, int wake_fd) {
  const int fd = native_handle();
  if (impl_->deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*impl_->deadline - Clock::now());
    // Example: a wait of 1000 ms with 250 ms left becomes 250 ms, and a deadline already past
    // gives 0, a poll that does not block.
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  const int ready = wait_readable_or_woken(fd, wake_fd, wait);
  // Returns Nothing without touching the stream, so a later read starts cleanly.
  if (ready == 0) return WebSocketMessage{};
  if (ready < 0) return os_error(errno);
  return read_message(impl_->ws, true);
}

Status WebSocketConnection::send_text(std::string_view text) {
  error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text.data(), text.size()), ec);
  if (ec) return Error::connection_failed(ec.message());
  return {};
}

Status WebSocketConnection::send_texts(const std::vector<std::string>& texts) {
  // Whole unmasked frames, as a server sends them; no extension is ever
  // negotiated, so they need nothing of the library's state.
  size_t total = 0;
  // 10 is the largest frame header (2 bytes plus an 8-byte length), so this reserve holds every
  // frame in one allocation.
  for (const std::string& text : texts) total += text.size() + 10;
  std::string frames;
  frames.reserve(total);
  for (const std::string& text : texts) {
    const uint64_t size = text.size();
    frames += static_cast<char>(0x81);
    // A length under 126 fits the second byte; up to 65535 it is 126 followed by two big-endian
    // bytes, so 300 gives 126, 0x01, 0x2c; larger lengths are 127 followed by eight bytes.
    if (size < 126) {
      frames += static_cast<char>(size);
    } else if (size <= 0xffff) {
      frames += static_cast<char>(126);
      frames += static_cast<char>(size >> 8);
      frames += static_cast<char>(size & 0xff);
    } else {
      frames += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) frames += static_cast<char>((size >> shift) & 0xff);
    }
    frames += text;
  }
  error_code ec;
  // Goes through the FrameBoundStream, so the deadline, write limit and stop apply, and all the
  // frames go out in one write call.
  net::write(impl_->ws.next_layer(), net::buffer(frames), ec);
  if (ec) return Error::connection_failed(ec.message());
  return {};
}

Status WebSocketConnection::send_close() {
  // A server's frames are unmasked, so unlike the client's Close no key follows.
  static constexpr unsigned char kCloseFrame[2] = {0x88, 0x00};
  error_code ec;
  net::write(impl_->ws.next_layer(), net::buffer(kCloseFrame), ec);
  if (ec) return Error::connection_failed(ec.message());
  return {};
}

}  // namespace ostrel
