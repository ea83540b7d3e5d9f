#include "platform/x11/connection.h"

#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/deadline_call.h"
#include "common/named_thread.h"
#include "common/stop_error.h"
#include "common/text.h"

namespace ostrel {

namespace {

struct Attempt {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  std::string error;    // why there is no connection: the part after the display's name
  bool closed = false;  // the server closed the connection as it was made
};

Attempt failed(std::string why, bool closed = false) {
  Attempt a;
  a.error = std::move(why);
  a.closed = closed;
  return a;
}

constexpr std::string_view kClosedByTheServer = "the X server closed the connection";

// A connection just made, with its screen. With `round_trip` it is proven
// by one: a server that resets when its last client leaves may accept a
// connection and drop it moments later, and the round trip is where that
// shows.
Attempt finish_connect(xcb_connection_t* conn, int screen_number, bool round_trip) {
  if (int code = xcb_connection_has_error(conn); code != 0) {
    xcb_disconnect(conn);
    if (code == XCB_CONN_ERROR) return failed(std::string(kClosedByTheServer), true);
    return failed(xcb_connection_error_text(code));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    return failed("the X server has no screen " + std::to_string(screen_number));
  }
  if (round_trip) std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return failed(std::string(kClosedByTheServer), true);
  }
  Attempt a;
  a.conn = conn;
  a.screen = it.data;
  return a;
}

// The socket that a running deadline shuts down (-1: none), and whether the
// deadline has come. Lock-free atomics, so the signal handler may use them.
std::atomic<int> g_deadline_socket{-1};
std::atomic<bool> g_deadline_came{false};

extern "C" void shut_down_at_deadline(int) {
  const int saved = errno;
  g_deadline_came.store(true);
  if (const int fd = g_deadline_socket.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  errno = saved;
}

// A one-shot timer that signals the calling thread (SIGALRM) at the limit,
// whose handler shuts down the socket being watched: every wait on it, in
// libxcb or here, then ends at once. A stop requested meanwhile shuts it
// down the same way, from the thread that requests it. The handler and the
// thread's signal mask are put back when it ends. One runs at a time in the
// process.
class SocketDeadline {
 public:
  SocketDeadline(std::chrono::milliseconds limit, std::stop_token stop) : one_at_a_time_(deadlines()) {
    g_deadline_socket.store(-1);
    g_deadline_came.store(false);
    on_stop_.emplace(std::move(stop), [this] { shut_down_at_stop(); });
    struct sigaction action {};
    action.sa_handler = shut_down_at_deadline;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a call that the signal interrupts returns
    if (::sigaction(SIGALRM, &action, &old_action_) != 0) return;
    handler_set_ = true;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    mask_set_ = ::pthread_sigmask(SIG_UNBLOCK, &alarm, &old_mask_) == 0;
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (ns <= 0) when.it_value.tv_nsec = 1;  // all zero would leave it unarmed
    if (::timer_settime(timer_, 0, &when, nullptr) != 0) {
      ::timer_delete(timer_);
      return;
    }
    armed_ = true;
  }
  ~SocketDeadline() {
    on_stop_.reset();
    unwatch();
    // A signal the timer sent before this is delivered as the call returns,
    // while the handler is still ours.
    if (armed_) ::timer_delete(timer_);
    if (mask_set_) ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    if (handler_set_) ::sigaction(SIGALRM, &old_action_, nullptr);
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  bool armed() const { return armed_; }
  bool came() const { return g_deadline_came.load(); }
  bool stopped() const { return stopped_.load(); }
  // Watches the socket behind `fd` through a descriptor of its own, so a
  // deadline or a stop that comes after `fd` was closed cannot reach another
  // file.
  void watch(int fd) {
    unwatch();
    std::lock_guard lock(watched_mutex_);
    watched_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    g_deadline_socket.store(watched_);
    if ((came() || stopped()) && watched_ >= 0) ::shutdown(watched_, SHUT_RDWR);
  }
  void unwatch() {
    std::lock_guard lock(watched_mutex_);
    g_deadline_socket.store(-1);
    if (watched_ >= 0) ::close(watched_);
    watched_ = -1;
  }

 private:
  static std::mutex& deadlines() {
    static auto* const running = new std::mutex();  // never destroyed, as the connects' lock
    return *running;
  }

  void shut_down_at_stop() {
    std::lock_guard lock(watched_mutex_);
    stopped_.store(true);
    if (watched_ >= 0) ::shutdown(watched_, SHUT_RDWR);
  }

  std::lock_guard<std::mutex> one_at_a_time_;
  struct sigaction old_action_ {};
  sigset_t old_mask_{};
  timer_t timer_{};
  // The signal handler, on this thread, reads the watched socket from
  // g_deadline_socket; a stop's thread takes the lock.
  std::mutex watched_mutex_;
  int watched_ = -1;
  std::atomic<bool> stopped_{false};
  bool handler_set_ = false;
  bool mask_set_ = false;
  bool armed_ = false;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// A display name as libxcb reads it: [protocol/][host]:number[.screen].
struct DisplayName {
  std::string text;      // as given, or DISPLAY's value
  std::string protocol;  // what stands before the last '/'; empty: none
  std::string host;      // empty: this machine
  int number = 0;
  int screen = 0;

  // Served through this machine's socket, as libxcb connects.
  bool local() const { return protocol == "unix" || (protocol.empty() && (host.empty() || host == "unix")); }
  // Where no socket takes the connection, libxcb goes on to TCP on this
  // machine: a server in a container or on another system forwarded there.
  bool tcp_fallback() const { return protocol.empty() && host.empty(); }
};

// The text of every connection to an X server that could not be made:
// which display, and why.
std::string cannot_connect_text(std::string_view display, std::string_view why) {
  return "cannot connect to X display " + std::string(display) + ": " + std::string(why);
}

// The display name, or DISPLAY when null or empty, as libxcb parses it.
Result<DisplayName> parse_display_name(const char* display) {
  const char* text = display != nullptr && *display != '\0' ? display : std::getenv("DISPLAY");
  if (text == nullptr) return Error::general("no X display (DISPLAY is not set)");
  if (*text == '\0') return Error::general("no X display (DISPLAY is empty)");
  DisplayName name;
  name.text = text;
  char* host = nullptr;
  if (xcb_parse_display(text, &host, &name.number, &name.screen) == 0) {
    return Error::general(cannot_connect_text(name.text, "the display name cannot be parsed"));
  }
  name.host = host;
  std::free(host);
  if (const char* slash = std::strrchr(text, '/')) name.protocol.assign(text, slash);
  return name;
}

std::string local_socket_path(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

uint16_t tcp_port(int number) { return static_cast<uint16_t>(6000 + number); }

// connect(), waiting when `fd` blocks; a connect that a signal cut short
// goes on, and is waited for.
int connect_socket(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINTR) return -1;
  pollfd done{fd, POLLOUT, 0};
  while (::poll(&done, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
  errno = error;
  return error == 0 ? 0 : -1;
}

// A socket connected to local display `number`: its abstract name first,
// then its file, as libxcb tries them. Without `wait` a full queue answers
// EAGAIN at once. -1 with errno set when neither takes the connection.
int connect_local_socket(int number, bool wait = false) {
  const std::string path = local_socket_path(number);
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t start = abstract ? 1 : 0;  // an abstract name starts with a NUL
    std::memcpy(address.sun_path + start, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + path.size() + (abstract ? 0 : 1));
    if (connect_socket(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    if (error != ENOENT && error != ECONNREFUSED) return -1;
  }
  return -1;
}

// A socket connected to the server, or why there is none.
struct Transport {
  int fd = -1;
  std::string error;
  bool queue_full = false;    // a local socket's queue is full: connecting would wait
  bool try_tcp_next = false;  // no local socket takes it, and libxcb would try TCP next
};

bool nobody_listens(int error) { return error == ENOENT || error == ECONNREFUSED; }

std::string os_reason(int error) { return std::strerror(error); }

// Through this machine's socket.
Transport local_transport(const DisplayName& name, bool wait) {
  Transport t;
  t.fd = connect_local_socket(name.number, wait);
  if (t.fd >= 0) return t;
  const int error = errno;
  t.queue_full = error == EAGAIN;
  t.try_tcp_next = nobody_listens(error) && name.tcp_fallback();
  const std::string path = local_socket_path(name.number);
  t.error = nobody_listens(error) ? "no X server answers at " + path : "cannot reach " + path + ": " + os_reason(error);
  return t;
}

// Over TCP to port 6000 + N of the host, each of its addresses in turn, as
// libxcb connects: an IPv6 address may stand in brackets.
Transport tcp_transport(std::string host, int number) {
  Transport t;
  if (host.empty()) host = "localhost";
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    hints.ai_flags |= AI_NUMERICHOST;
    hints.ai_family = AF_INET6;
  }
  const std::string port = std::to_string(tcp_port(number));
  const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  addrinfo* found = nullptr;
  if (const int failure = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failure != 0) {
    t.error = "cannot find the host " + host + " (" + ::gai_strerror(failure) + ")";
    return t;
  }
  // A refusal at any address says that no server listens there; another
  // failure is told only when no address refused.
  bool refused = false;
  int other = 0;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd >= 0 && connect_socket(fd, address->ai_addr, address->ai_addrlen) == 0) {
      // Requests are small and each waits for its answer: none waits to be joined by the next.
      const int on = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      t.fd = fd;
      break;
    }
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (nobody_listens(error)) {
      refused = true;
    } else {
      other = error;
    }
  }
  ::freeaddrinfo(found);
  if (t.fd < 0) {
    t.error =
        refused || other == 0 ? "no X server answers at " + where : "cannot reach " + where + ": " + os_reason(other);
  }
  return t;
}

// The server's socket, as libxcb finds it for the name. `wait`: a full
// queue of a local socket is waited in.
Transport open_transport(const DisplayName& name, bool wait) {
  if (!name.local()) {
    if (!name.protocol.empty() && name.protocol != "tcp" && name.protocol != "inet" && name.protocol != "inet6") {
      Transport unknown;
      unknown.error = "no such transport as " + name.protocol;
      return unknown;
    }
    return tcp_transport(name.host, name.number);
  }
  Transport local = local_transport(name, wait);
  if (!local.try_tcp_next) return local;
  Transport tcp = tcp_transport("", name.number);
  if (tcp.fd < 0 && tcp.error.starts_with("no X server answers at ")) {
    tcp.error = local.error + " or localhost:" + std::to_string(tcp_port(name.number));
  }
  return tcp;
}

struct AuthFree {
  void operator()(Xauth* auth) const { XauDisposeAuth(auth); }
};
using Cookie = std::unique_ptr<Xauth, AuthFree>;

// Address families of the authority file (X.h, whose other names this file keeps out).
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;

// The user's MIT-MAGIC-COOKIE-1 for display `number` of the server at the
// other end of `fd`, looked up as libxcb looks it up: by this machine's name
// for a local socket or a loopback address (127.0.0.1, ::1), by the server's
// address otherwise. Null when the authority holds none.
Cookie cookie_for(int fd, int number) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    // A local socket's peer may have no name to tell; only it.
    size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_UNIX) return nullptr;
  }
  unsigned short family = FamilyLocal;
  std::string address;
  const auto internet = [&](const void* bytes) {
    in_addr_t v4 = 0;
    std::memcpy(&v4, bytes, sizeof v4);
    if (v4 == htonl(INADDR_LOOPBACK)) return;
    family = kFamilyInternet;
    address.assign(static_cast<const char*>(bytes), sizeof v4);
  };
  switch (peer.ss_family) {
    case AF_INET: internet(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr); break;
    case AF_INET6: {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        internet(v6.s6_addr + 12);
      } else if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
        family = kFamilyInternet6;
        address.assign(reinterpret_cast<const char*>(v6.s6_addr), sizeof v6.s6_addr);
      }
      break;
    }
    case AF_UNIX: break;
    default: return nullptr;
  }
  if (family == FamilyLocal) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return nullptr;
    address = host;
  }
  const std::string display = std::to_string(number);
  char cookie_name[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {cookie_name};
  int name_lengths[] = {static_cast<int>(sizeof cookie_name - 1)};
  const auto reading = lock_x11_connects();
  return Cookie(XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                                     static_cast<unsigned short>(display.size()), display.data(), 1, names,
                                     name_lengths));
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool read_all(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// The opening of a connection on `fd`, with the cookie, and the server's
// answer: the whole of it when the server takes the client, its reason
// when it refuses. Asked in this machine's byte order, which libxcb speaks.
struct Greeting {
  std::string reply;  // the answer of a server that took the client
  Attempt refused;    // otherwise: why not
};

Greeting greet(int fd, const Xauth* cookie) {
  Greeting g;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const uint16_t name_length = cookie != nullptr ? cookie->name_length : 0;
  const uint16_t data_length = cookie != nullptr ? cookie->data_length : 0;
  std::string opening(12, '\0');
  opening[0] = std::endian::native == std::endian::little ? 'l' : 'B';
  const uint16_t header[5] = {11, 0, name_length, data_length, 0};  // protocol 11.0
  std::memcpy(opening.data() + 2, header, sizeof header);
  if (cookie != nullptr) {
    opening.append(cookie->name, name_length).append(padded(name_length) - name_length, '\0');
    opening.append(cookie->data, data_length).append(padded(data_length) - data_length, '\0');
  }
  char head[8];
  if (!send_all(fd, opening.data(), opening.size()) || !read_all(fd, head, sizeof head)) {
    g.refused = failed(std::string(kClosedByTheServer), true);
    return g;
  }
  uint16_t words = 0;
  std::memcpy(&words, head + 6, sizeof words);
  std::string rest(size_t{words} * 4, '\0');
  if (!read_all(fd, rest.data(), rest.size())) {
    g.refused = failed(std::string(kClosedByTheServer), true);
    return g;
  }
  enum : uint8_t { kFailed = 0, kSuccess = 1, kAuthenticate = 2 };
  if (head[0] == kSuccess) {
    g.reply.assign(head, sizeof head).append(rest);
    return g;
  }
  // A refusal's reason: its length is given (failed) or fills the answer (authenticate).
  std::string reason = head[0] == kFailed ? rest.substr(0, static_cast<uint8_t>(head[1])) : rest;
  while (!reason.empty() && (reason.back() == '\0' || std::isspace(static_cast<unsigned char>(reason.back())))) {
    reason.pop_back();
  }
  if (head[0] != kFailed && head[0] != kAuthenticate) reason = "the X server's answer to the opening is not X11";
  if (reason.empty()) reason = "the X server refused the connection without a reason";
  g.refused = failed(to_utf8_lossy(reason));
  return g;
}

// A libxcb connection over `fd`, whose server has taken the client with
// `reply`: libxcb makes its own opening on one end of a socket pair, whose
// other end answers it with that reply, and then finds the server's socket
// in place of its end. libxcb thus never meets a refusal, which it would
// write to standard error (a browser's log, for the native host). Takes `fd`.
Attempt hand_over(int fd, const std::string& reply, int screen_number, bool round_trip) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const int error = errno;
    ::close(fd);
    return failed("cannot make a socket pair: " + os_reason(error));
  }
  const int library_end = pair[0];
  const int server_end = pair[1];
  // The answer may go only after the opening: libxcb reads whatever has
  // come while it writes, and would take an early answer for events.
  std::thread answerer;
  try {
    answerer = start_joinable_thread("x11-opening", [server_end, &reply] {
      char opening[12];
      if (!read_all(server_end, opening, sizeof opening)) return;
      uint16_t lengths[2];
      std::memcpy(lengths, opening + 6, sizeof lengths);
      std::string cookie(padded(lengths[0]) + padded(lengths[1]), '\0');
      if (read_all(server_end, cookie.data(), cookie.size())) (void)send_all(server_end, reply.data(), reply.size());
    });
  } catch (const std::system_error& error) {
    for (const int end : {library_end, server_end, fd}) ::close(end);
    return failed(std::string("cannot start a thread: ") + error.what());
  }
  // A library that gives up closes its end, which ends the answerer.
  xcb_connection_t* conn = xcb_connect_to_fd(library_end, nullptr);
  answerer.join();
  ::close(server_end);
  if (xcb_connection_has_error(conn) == 0) {
    // As libxcb keeps its socket: not blocking, closed on exec.
    const int flags = ::fcntl(fd, F_GETFL);
    const bool swapped = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
                         ::dup3(fd, xcb_get_file_descriptor(conn), O_CLOEXEC) >= 0;
    if (!swapped) {
      const int error = errno;
      xcb_disconnect(conn);
      ::close(fd);
      return failed("cannot take over the X server's socket: " + os_reason(error));
    }
  }
  ::close(fd);
  return finish_connect(conn, screen_number, round_trip);
}

// The connection over `fd`, a socket connected to the display's server,
// which it takes. Only the cookie's lookup holds the lock of connects: the
// wait for the server's answer does not, so a server that stopped answering
// holds up no other connect.
Attempt connect_over(int fd, const DisplayName& name, bool round_trip) {
  const Cookie cookie = cookie_for(fd, name.number);
  Greeting greeting = greet(fd, cookie.get());
  if (greeting.reply.empty()) {
    ::close(fd);
    return greeting.refused;
  }
  return hand_over(fd, greeting.reply, name.screen, round_trip);
}

Attempt connect_once(const DisplayName& name) {
  Transport t = open_transport(name, true);
  if (t.fd < 0) return failed(std::move(t.error));
  return connect_over(t.fd, name, true);
}

// What the system tells of the process at the other end of a local
// socket: whether it is stopped, and how long it has run or waited for a
// processor so far. Nothing when it cannot tell (a process of another pid
// namespace, /proc not mounted).
struct PeerProcess {
  bool stopped = false;
  uint64_t busy_ns = 0;
};

std::optional<PeerProcess> peer_process(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) return std::nullopt;
  const auto read_proc = [&peer](const char* file, char* text, size_t room) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(peer.pid), file);
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const ssize_t n = ::read(in, text, room - 1);
    ::close(in);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
  };
  char stat[1024];
  if (!read_proc("stat", stat, sizeof stat)) return std::nullopt;
  // "pid (name) state ...": the name may hold anything but ends at the last parenthesis.
  const char* after_name = std::strrchr(stat, ')');
  char state = 0;
  if (after_name == nullptr || std::sscanf(after_name + 1, " %c", &state) != 1) return std::nullopt;
  PeerProcess process;
  process.stopped = state == 'T' || state == 't';
  // Nanoseconds on a processor and waiting for one, of the thread that leads
  // the process (where an X server serves its clients).
  char schedstat[128];
  unsigned long long ran = 0;
  unsigned long long waited = 0;
  if (!read_proc("schedstat", schedstat, sizeof schedstat) || std::sscanf(schedstat, "%llu %llu", &ran, &waited) != 2) {
    return std::nullopt;
  }
  process.busy_ns = ran + waited;
  return process;
}

}  // namespace

std::unique_lock<std::mutex> lock_x11_connects() {
  // Never destroyed: a thread may still connect while the process exits.
  static auto* const connects = new std::mutex();
  return std::unique_lock(*connects);
}

Result<X11Connection> X11Connection::open(const char* display) {
  auto name = parse_display_name(display);
  if (!name) return name.error();
  Attempt a = connect_once(*name);
  // A connection cut off right after it was opened is the server resetting
  // because its last client left; the server takes the next one normally.
  if (a.conn == nullptr && a.closed) a = connect_once(*name);
  if (a.conn == nullptr) return Error::general(cannot_connect_text(name->text, a.error));
  return X11Connection(a.conn, a.screen);
}

namespace {

Error not_answered_within(std::chrono::milliseconds limit) {
  return Error::general("the X server did not answer within " + std::to_string(limit.count()) + " ms");
}

}  // namespace

std::optional<Result<X11Connection>> X11Connection::open_local_within(
    std::chrono::milliseconds limit, const std::function<Status(const X11Connection&)>& check, std::stop_token stop) {
  auto name = parse_display_name(nullptr);
  if (!name) return Result<X11Connection>(name.error());
  if (!name->local()) return std::nullopt;
  if (stop.stop_requested()) return stop_error();

  SocketDeadline deadline(limit, stop);
  if (!deadline.armed()) return std::nullopt;
  // A connection cut off right after it was opened is the server resetting
  // because its last client left: one more try, as open() makes.
  for (int attempt = 0;; ++attempt) {
    Transport t = local_transport(*name, false);
    // A full queue would wait; no socket at all leaves TCP to try: both are the caller's.
    if (t.queue_full || t.try_tcp_next) return std::nullopt;
    if (t.fd < 0) return Error::general(cannot_connect_text(name->text, t.error));
    deadline.watch(t.fd);
    // The check's own round trip shows a connection dropped by a reset.
    Attempt a = connect_over(t.fd, *name, false);
    std::optional<X11Connection> connection;
    Status checked;
    if (a.conn != nullptr) {
      connection.emplace(X11Connection(a.conn, a.screen));
      checked = check(*connection);
      if (connection->broken()) a = failed(std::string(kClosedByTheServer), true);
    }
    deadline.unwatch();
    if (deadline.stopped()) return stop_error();
    if (deadline.came()) return not_answered_within(limit);
    if (connection && a.error.empty()) {
      if (!checked) return checked.error();
      return Result<X11Connection>(std::move(*connection));
    }
    if (!a.closed || attempt > 0) return Error::general(cannot_connect_text(name->text, a.error));
  }
}

Result<X11Connection> X11Connection::open_within(std::chrono::milliseconds limit, std::stop_token stop,
                                                 std::function<Status(const X11Connection&)> check) {
  if (auto local = open_local_within(limit, check, stop)) return std::move(*local);
  // Past the limit or at the stop the open is left behind, and drops its
  // connection when it ends. Left running at exit: a hung server may never
  // answer it.
  auto outcome = call_with_deadline(
      "x11-connect",
      [check = std::move(check)]() -> Result<X11Connection> {
        auto conn = open();
        if (!conn) return conn;
        if (Status checked = check(*conn); !checked) return checked.error();
        return conn;
      },
      std::chrono::steady_clock::now() + limit, stop, ThreadOptions{.exit = ThreadExit::left_running});
  switch (outcome.end) {
    case DeadlineEnd::answered: return std::move(*outcome.value);
    case DeadlineEnd::stopped: return stop_error();
    case DeadlineEnd::timed_out: return not_answered_within(limit);
    case DeadlineEnd::not_started: break;
  }
  return *outcome.start_error;
}

// A server seen busy gets up to `busy_limit` in all to answer the opening of
// a connection before it counts as silent all the same: the process that
// made the listening socket may be another than the server (a Wayland
// compositor making XWayland's), busy while the server is stopped.
bool x11_server_silent(std::chrono::milliseconds limit, std::chrono::milliseconds busy_limit) {
  const auto name = parse_display_name(nullptr);
  if (!name || !name->local()) return false;
  const int fd = connect_local_socket(name->number);
  // A full queue: the server takes no connection at all.
  if (fd < 0) return errno == EAGAIN;
  std::optional<PeerProcess> seen = peer_process(fd);
  if (seen && seen->stopped) {
    ::close(fd);
    return true;
  }
  // The opening of a connection, little-endian, protocol 11.0, no authority:
  // a live server answers it at once, if only to refuse it.
  const uint8_t opening[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(fd, opening, sizeof opening, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof opening)) {
    ::close(fd);
    return false;
  }
  const auto asked = std::chrono::steady_clock::now();
  bool silent = true;
  for (auto deadline = asked + limit;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd answer{fd, POLLIN, 0};
    const int ready = ::poll(&answer, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) {
      silent = false;
      break;
    }
    // No answer yet from a server that ran or waited for a processor
    // meanwhile: it is busy with other clients' work (a loaded machine, a
    // long request) and gets another while, within its bound. One that did
    // neither is stuck.
    const std::optional<PeerProcess> now = seen ? peer_process(fd) : std::nullopt;
    const auto next = std::min(std::chrono::steady_clock::now() + limit, asked + busy_limit);
    if (!now || now->stopped || now->busy_ns == seen->busy_ns || next <= deadline) break;
    seen = now;
    deadline = next;
  }
  ::close(fd);
  return silent;
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), screen_(std::exchange(other.screen_, nullptr)) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    screen_ = std::exchange(other.screen_, nullptr);
  }
  return *this;
}

X11Connection::~X11Connection() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

std::string xcb_connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "X11 connection failed (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "X11 connection closed: extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "X11 connection closed: out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "X11 connection closed: request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR: {
      // What libxcb also reports when there is no display name at all.
      if (std::getenv("DISPLAY") == nullptr) return "no X display (DISPLAY is not set)";
      return "X11 connection failed: cannot parse the display name";
    }
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "X11 connection failed: the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "X11 connection closed: file descriptor passing failed";
    default: return "X11 connection error " + std::to_string(code);
  }
}

std::string xcb_error_text(const xcb_generic_error_t& error) {
  static constexpr std::array<const char*, 18> kNames = {
      "",         "BadRequest", "BadValue",  "BadWindow", "BadPixmap",      "BadAtom",
      "BadCursor", "BadFont",   "BadMatch",  "BadDrawable", "BadAccess",    "BadAlloc",
      "BadColor", "BadGC",      "BadIDChoice", "BadName", "BadLength",      "BadImplementation"};
  const bool named = error.error_code > 0 && error.error_code < kNames.size();
  const std::string name = named ? kNames[error.error_code] : "error " + std::to_string(error.error_code);
  char resource[16];
  std::snprintf(resource, sizeof resource, "%x", error.resource_id);
  return "X11 " + name + " (request " + std::to_string(error.major_code) + "." + std::to_string(error.minor_code) +
         ", resource 0x" + resource + ")";
}

Status check_request(xcb_connection_t* conn, xcb_void_cookie_t cookie) {
  XcbPtr<xcb_generic_error_t> error(xcb_request_check(conn, cookie));
  if (error) return Error::general(xcb_error_text(*error));
  if (int code = xcb_connection_has_error(conn); code != 0) return Error::general(xcb_connection_error_text(code));
  return {};
}

const xcb_query_extension_reply_t* x11_extension_data(xcb_connection_t* conn, X11Extension extension) {
  struct Library {
    const char* soname;
    const char* descriptor;
  };
  static constexpr Library kLibraries[] = {
      {"libxcb-shm.so.0", "xcb_shm_id"}, {"libxcb-randr.so.0", "xcb_randr_id"}, {"libxcb-xtest.so.0", "xcb_test_id"}};
  static const std::array<xcb_extension_t*, std::size(kLibraries)> descriptors = [] {
    std::array<xcb_extension_t*, std::size(kLibraries)> found{};
    for (size_t i = 0; i < found.size(); ++i) {
      // The library stays loaded, as it would when linked at start.
      void* library = ::dlopen(kLibraries[i].soname, RTLD_LAZY | RTLD_GLOBAL);
      if (library != nullptr) found[i] = static_cast<xcb_extension_t*>(::dlsym(library, kLibraries[i].descriptor));
    }
    return found;
  }();
  xcb_extension_t* descriptor = descriptors[static_cast<size_t>(extension)];
  return descriptor == nullptr ? nullptr : xcb_get_extension_data(conn, descriptor);
}

}  // namespace ostrel
