#include "platform/x11/connection.h"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ostrel {

namespace {

struct Attempt {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  int error_code = 0;  // an xcb connection error code, 0 when connected
  std::string error;
};

// One connection, proven by a round trip: a server that resets when its last
// client leaves may accept a connection and drop it moments later, and the
// round trip is where that shows.
Attempt connect_once(const char* display) {
  Attempt a;
  int screen_number = 0;
  xcb_connection_t* conn = nullptr;
  {
    const auto connecting = lock_x11_connects();
    conn = xcb_connect(display, &screen_number);
  }
  if (int code = xcb_connection_has_error(conn); code != 0) {
    xcb_disconnect(conn);
    a.error_code = code;
    a.error = xcb_connection_error_text(code);
    return a;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    a.error = "the X server has no screen " + std::to_string(screen_number);
    return a;
  }
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  if (int code = xcb_connection_has_error(conn); code != 0) {
    xcb_disconnect(conn);
    a.error_code = code;
    a.error = xcb_connection_error_text(code);
    return a;
  }
  a.conn = conn;
  a.screen = it.data;
  return a;
}

}  // namespace

std::unique_lock<std::mutex> lock_x11_connects() {
  // Never destroyed: a thread may still connect while the process exits.
  static auto* const connects = new std::mutex();
  return std::unique_lock(*connects);
}

Result<X11Connection> X11Connection::open(const char* display) {
  Attempt a = connect_once(display);
  // A connection cut off right after it was opened is the server resetting
  // because its last client left; the server takes the next one normally.
  if (a.conn == nullptr && a.error_code == XCB_CONN_ERROR) a = connect_once(display);
  if (a.conn == nullptr) return Error::general(a.error);
  return X11Connection(a.conn, a.screen);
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
    case XCB_CONN_CLOSED_PARSE_ERR: return "X11 connection failed: cannot parse the display name";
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
