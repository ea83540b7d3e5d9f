/*
 * Opens a client WebSocket connection to a loopback peer and carries its messages afterwards.
 * connect() parses the URL, refuses any host that is not loopback, resolves the host and tries
 * each loopback address with a non-blocking connect. Each connect is bounded by a single deadline
 * and an optional stop descriptor, and the socket then goes to the library for the opening
 * handshake. A failed handshake whose response head is a 3xx with a Location starts the loop again
 * at the new address, under the same deadline and the same loopback rule. After success the
 * handshake deadline is cleared, and read, send_text and send_close work on the Impl that owns the
 * io_context and the stream.
 */
#include "net/websocket_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "common/stop_error.h"
#include "common/stop_fd.h"
#include "common/text.h"
#include "net/websocket_stream.h"

namespace ostrel {
namespace {

using namespace websocket_io;
namespace http = beast::http;

// Shared by the refusal of the first address and the denial of a redirect target.
constexpr std::string_view kLoopbackOnly = "only loopback addresses (127.0.0.0/8, ::1, localhost) are followed";

// Where to connect: the host as written (IPv6 addresses in brackets), the
// port and the request target.
struct Address {
  // Kept with its brackets: the Host header uses it as it is, while getaddrinfo and inet_pton get
  // it through host_without_brackets.
  std::string host;
  // Stays 80 when the URL names no port, or has a colon with nothing after it.
  uint16_t port = 80;
  std::string target = "/";
};

std::string host_without_brackets(std::string_view host) {
  // Only a pair of outer brackets is removed: "[::1]" gives "::1", while "::1" and "[::1" come
  // back unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

Result<Address> parse_address(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Error::invalid("not a ws:// address: " + std::string(url));
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  if (scheme != "ws" && scheme != "http") {
    return Error::invalid("unsupported address " + std::string(url) + " (only ws:// and http:// are spoken)");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#', or runs to the end of the URL, which leaves
  // the target "/".
  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  Address address;
  if (authority_end != std::string_view::npos) {
    std::string_view target = rest.substr(authority_end);
    target = target.substr(0, target.find('#'));
    address.target = target.starts_with('?') ? "/" + std::string(target) : std::string(target);
    if (address.target.empty()) address.target = "/";
  }
  // User info such as "user@host" is refused rather than read as part of the host.
  if (authority.find('@') != std::string_view::npos) return Error::invalid("unsupported address " + std::string(url));

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::invalid("bad address " + std::string(url));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Error::invalid("bad address " + std::string(url));
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error::invalid("bad address " + std::string(url));
  address.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      // Checking value before multiplying bounds it at 655359, so a long digit string is refused
      // without overflowing; "65536" gets through the loop but fails the check after it.
      if (c < '0' || c > '9' || value > 65535) return Error::invalid("bad port in " + std::string(url));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Port 0 is refused as well.
    if (value == 0 || value > 65535) return Error::invalid("bad port in " + std::string(url));
    address.port = static_cast<uint16_t>(value);
  }
  return address;
}

// The address a Location header points to, seen from `from`.
Result<Address> redirect_target(const Address& from, std::string_view location) {
  if (location.starts_with("//")) return parse_address("ws:" + std::string(location));
  if (location.starts_with('/')) {
    Address next = from;
    next.target = std::string(location.substr(0, location.find('#')));
    return next;
  }
  return parse_address(location);
}

bool is_loopback_sockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

std::string limit_text(std::chrono::milliseconds limit) {
  // 5000 ms reads "5 s" and 1500 ms reads "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  return "timed out: the peer did not complete the WebSocket opening handshake within " + limit_text(limit);
}

// A blocking TCP socket connected to the address, with TCP_NODELAY; the
// system's error on failure, or nothing when the deadline passed or
// `stop_fd` (unless -1) became readable first.
Result<std::optional<int>> connect_socket(const addrinfo& candidate, Clock::time_point deadline, int stop_fd) {
  // Non-blocking only for the connect, so that the connect can be bounded by the deadline and the
  // stop; the socket is made blocking again below.
  const int fd = ::socket(candidate.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  auto fail = [fd](int err) -> Result<std::optional<int>> {
    ::close(fd);
    return os_error(err);
  };
  if (::connect(fd, candidate.ai_addr, candidate.ai_addrlen) != 0) {
    // After EINPROGRESS or EINTR the connect goes on in the background, so both cases wait for the
    // socket to become writable.
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
    const int ready = wait_until_ready(fd, POLLOUT, deadline, stop_fd);
    if (ready < 0) return fail(errno);
    if (ready == 0) {
      ::close(fd);
      return std::optional<int>();
    }
    // Being writable does not mean being connected: SO_ERROR holds the connect's outcome, for
    // example a refusal.
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // The rest of the client uses blocking calls, so the flag is cleared once the socket is
  // connected.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  const int one = 1;
  // The handshake and small messages go out without waiting to be coalesced.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(errno);
  return std::optional<int>(fd);
}

struct Connected {
  int fd = -1;
  bool given_up = false;  // the deadline passed or the stop came first
};

// Tries each loopback address of the host in turn.
Result<Connected> connect_host(const Address& address, Clock::time_point deadline, int stop_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as a decimal string, so no service name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host = host_without_brackets(address.host);
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
  if (resolved != 0) return Error::connection_failed(std::string(::gai_strerror(resolved)) + " (" + host + ")");
  // Frees the result list on every return path below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  // Reported when no result is a loopback address. Otherwise each failed candidate replaces it, so
  // the error of the last address tried is returned.
  Error last_error = Error::connection_failed("no loopback address for " + host);
  for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    // Non-loopback results of a name such as "localhost" are skipped, never connected to.
    if (!is_loopback_sockaddr(candidate->ai_addr)) continue;
    auto connected = connect_socket(*candidate, deadline, stop_fd);
    if (!connected) {
      last_error = connected.error();
      continue;
    }
    // Giving up ends the whole attempt; the remaining addresses would meet the same deadline or
    // stop.
    if (!*connected) return Connected{-1, true};
    return Connected{**connected, false};
  }
  return last_error;
}

struct ResponseHead {
  unsigned status = 0;
  std::string reason;
  std::optional<std::string> location;
};

std::optional<ResponseHead> parse_response_head(const std::string& head) {
  http::response_parser<http::empty_body> parser;
  // Parses the header only; the status and Location are all that is needed.
  parser.eager(false);
  error_code ec;
  parser.put(net::buffer(head), ec);
  // A head cut short gives nothing, and the caller falls back to the library's error text.
  if (!parser.is_header_done()) return std::nullopt;
  const auto& response = parser.get();
  ResponseHead out;
  out.status = response.result_int();
  out.reason = std::string(response.reason());
  if (auto it = response.find(http::field::location); it != response.end()) out.location = std::string(it->value());
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // Only literal forms count: "LOCALHOST" and "[::1]" do, but no name is resolved, so any other
  // name is false.
  const std::string bare = ascii_lower(host_without_brackets(host));
  if (bare == "localhost") return true;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_loopback_sockaddr(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return is_loopback_sockaddr(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}

struct WebSocketClient::Impl {
  explicit Impl(int fd) : ws(adopt_socket(io, fd)) { ws.auto_fragment(false); }

  // Must stay declared before ws: members are built in declaration order, and ws is built on io.
  net::io_context io;
  Stream ws;
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl, uint16_t peer_port)
    : impl_(std::move(impl)), peer_port_(peer_port) {}

WebSocketClient::~WebSocketClient() {
  error_code ignored;
  // The error is ignored because a destructor cannot report it.
  impl_->ws.next_layer().socket().close(ignored);
}

int WebSocketClient::native_handle() const {
  // The const_cast is needed because the stream accessors used here are not const.
  return const_cast<Impl&>(*impl_).ws.next_layer().socket().native_handle();
}

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect(std::string_view url,
                                                                  const WebSocketClientOptions& options) {
  // Fixed once before the loop, so every connect and handshake, redirects included, shares
  // handshake_limit.
  const auto deadline = Clock::now() + options.handshake_limit;
  OSTREL_TRY_ASSIGN(Address address, parse_address(url));
  if (!is_loopback_host(address.host)) {
    return Error::refused(std::string(kLoopbackOnly) + ", not " + std::string(url));
  }
  std::optional<StopFd> stopped;
  // A stop descriptor exists only when a stop can be requested; otherwise stop_fd is -1 and the
  // waits watch the deadline alone.
  if (options.stop.stop_possible()) stopped.emplace(options.stop);
  const int stop_fd = stopped ? stopped->fd() : -1;
  // A requested stop takes precedence, so a stop that comes near the deadline reports stopped
  // rather than timed_out.
  const auto given_up = [&] {
    if (options.stop.stop_requested()) return stop_error();
    return Error::timed_out(timed_out_text(options.handshake_limit));
  };

  // Each pass makes one fresh connection; redirects counts the redirects already followed.
  for (int redirects = 0;; ++redirects) {
    if (options.stop.stop_requested()) return stop_error();
    OSTREL_TRY_ASSIGN(const Connected connected, connect_host(address, deadline, stop_fd));
    if (connected.given_up) return given_up();

    OSTREL_TRY_ASSIGN(std::unique_ptr<Impl> impl, make_adopting<Impl>(connected.fd));
    FrameBoundStream& stream = impl->ws.next_layer();
    stream.set_stop(options.stop);
    stream.set_deadline(deadline);
    // Called before the handshake, so that response_head() afterwards holds the peer's answer for
    // the checks below.
    stream.read_response_head();
    impl->ws.set_option(websocket::stream_base::decorator(
        [agent = options.user_agent](websocket::request_type& request) {
          request.set(http::field::user_agent, agent);
        }));
    // Always carries the port, and the brackets for IPv6, for example "[::1]:80".
    const std::string host_header = address.host + ":" + std::to_string(address.port);
    error_code ec;
    impl->ws.handshake(host_header, address.target, ec);
    if (!ec) {
      stream.read_frames();
      // Cleared so that later reads and writes are not bound by the handshake limit.
      stream.set_deadline(std::nullopt);
      return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl), address.port));
    }
    // A failure caused by the deadline or the stop is reported as such, not with the library's
    // text.
    if (stream.deadline_passed() || options.stop.stop_requested()) return given_up();

    const auto head = parse_response_head(stream.response_head());
    // A 101 means the peer agreed to upgrade but the handshake still failed, so the library's
    // message says more.
    if (!head || head->status == 101) return Error::connection_failed(ec.message());
    if (head->status < 300 || head->status > 399) {
      return Error::connection_failed("the peer refused the WebSocket upgrade: HTTP " + std::to_string(head->status) +
                                      " " + head->reason);
    }
    if (!head->location) {
      return Error::connection_failed("the peer answered HTTP " + std::to_string(head->status) +
                                      " without a Location to follow");
    }
    // With max_redirects 3, the passes with redirects 0, 1 and 2 follow; a fourth 3xx, at
    // redirects 3, fails.
    if (redirects >= options.max_redirects) {
      return Error::connection_failed("too many redirects (more than " + std::to_string(options.max_redirects) + ")");
    }
    OSTREL_TRY_ASSIGN(Address next, redirect_target(address, *head->location));
    // Every hop is checked again, so no chain of redirects can leave the machine.
    if (!is_loopback_host(next.host)) {
      return Error::denied("redirect refused: " + std::string(kLoopbackOnly) + ", not " + *head->location);
    }
    address = std::move(next);
  }
}

Result<WebSocketMessage> WebSocketClient::read(std::chrono::milliseconds wait, int wake_fd) {
  const int ready = wait_readable_or_woken(native_handle(), wake_fd, wait);
  // When nothing becomes readable within the wait, Nothing is returned without touching the
  // stream, so a later read starts cleanly.
  if (ready == 0) return WebSocketMessage{};
  if (ready < 0) return os_error(errno);
  return read_message(impl_->ws, false);
}

Status WebSocketClient::send_text(std::string_view text) {
  error_code ec;
  // Set before every write, so the message goes out as text.
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text.data(), text.size()), ec);
  if (ec) return Error::connection_failed(ec.message());
  return {};
}

Status WebSocketClient::send_close() {
  // A client's frames are masked; with no payload the key masks nothing.
  static constexpr unsigned char kCloseFrame[6] = {0x88, 0x80, 0, 0, 0, 0};
  error_code ec;
  // Written straight to the socket, not through the WebSocket stream.
  net::write(impl_->ws.next_layer().socket(), net::buffer(kCloseFrame), ec);
  if (ec) return Error::connection_failed(ec.message());
  return {};
}

}  // namespace ostrel
