#pragma once
// A connection to the X server named by DISPLAY, and the texts of X11 errors.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <xcb/xcb.h>

#include "common/result.h"

namespace ostrel {

// Frees a reply or an error that xcb allocated.
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, XcbFree>;

class X11Connection {
 public:
  // Connects to `display`, or to DISPLAY when null, and makes one round trip.
  // Every form of the name libxcb takes reaches the server as libxcb would:
  // ":N" through this machine's socket and, where no socket takes the
  // connection, TCP port 6000 + N of this machine; "host:N" over TCP.
  // The server gets the user's MIT-MAGIC-COOKIE-1 for it, as libxcb sends
  // it; the lock of connects is held only while that is looked up, not while
  // the server is waited for. A connection that breaks before that round
  // trip is answered is tried once more. The error names the display and
  // says why, in the server's words when it refused the client ("cannot
  // connect to X display :5: Invalid MIT-MAGIC-COOKIE-1 key"); nothing is
  // written to standard error.
  static Result<X11Connection> open(const char* display = nullptr);

  // Connects to DISPLAY when it names a server on this machine (":N" or
  // "unix:N") and runs `check` on the connection, on the calling thread and
  // within `limit`: at the limit a timer shuts the socket down, which ends
  // any wait on the server there and then, so a server that takes
  // connections but never answers costs no more than the limit and no thread
  // is started. `stop` shuts it down the same way, and the answer is then
  // the stop error. Errors as open()'s. Null when DISPLAY names a server
  // reached over TCP (another machine's, or ":N" where no local socket takes
  // the connection), or its socket's queue is full: the caller bounds those
  // itself.
  static std::optional<Result<X11Connection>> open_local_within(
      std::chrono::milliseconds limit, const std::function<Status(const X11Connection&)>& check,
      std::stop_token stop = {});

  // open_local_within, and for a server it does not reach, open() and
  // `check` on a thread of its own, left behind at the limit or the stop.
  // The error "the X server did not answer within {limit} ms" at the limit,
  // the stop error at the stop.
  static Result<X11Connection> open_within(std::chrono::milliseconds limit, std::stop_token stop,
                                           std::function<Status(const X11Connection&)> check);

  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&& other) noexcept;
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  ~X11Connection();

  xcb_connection_t* get() const { return conn_; }
  // The preferred screen and its root window.
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // True once the connection has broken.
  bool broken() const { return xcb_connection_has_error(conn_) != 0; }

 private:
  X11Connection(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {}
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// Held by every open of an X connection in this process, whoever makes it
// (X11Connection::open, the window's toolkit), while it connects: libXau
// builds the authority file's name in one static buffer, so two connects at
// once can each read the other's half-written name.
[[nodiscard]] std::unique_lock<std::mutex> lock_x11_connects();

// Whether the X server named by DISPLAY, on this machine, takes a connection
// and then answers nothing to its opening: a stopped or hung server, on which
// every request waits for as long as it stays so. A stopped server process is
// known at once; otherwise the opening gets `limit` for its answer, and again
// while the server's process is seen to run or wait for a processor (busy,
// not silent), up to 3 s in all. Asks on a socket of its own, without the
// library and without the lock of connects (which a connect waiting on that
// server holds), so it answers within that bound, on the calling thread.
// False for a server that answers (a refusal of the connection's authority
// too), for no server there, and for a display on another machine, which it
// does not ask. `busy_limit` replaces the 3 s where a test must not depend
// on how loaded the machine is.
bool x11_server_silent(std::chrono::milliseconds limit, std::chrono::milliseconds busy_limit = std::chrono::seconds(3));

// The description of an xcb connection error code (xcb_connection_has_error).
std::string xcb_connection_error_text(int code);

// The description of an X11 protocol error, naming the error and the request.
std::string xcb_error_text(const xcb_generic_error_t& error);

// The X extensions the host speaks.
enum class X11Extension { Shm, RandR, Test };

// What the server said of the extension when the connection asked (xcb asks
// once per connection), or null when its library cannot be loaded. The
// extension's descriptor is taken from its library by name: a native host
// that never talks to X then does not load the X libraries at start.
const xcb_query_extension_reply_t* x11_extension_data(xcb_connection_t* conn, X11Extension extension);

// Waits for the reply of a request that gives no reply; the error text when
// the server refused it or the connection broke.
Status check_request(xcb_connection_t* conn, xcb_void_cookie_t cookie);

}  // namespace ostrel
