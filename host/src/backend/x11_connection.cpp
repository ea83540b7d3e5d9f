#include "backend/x11_connection.h"

#include <array>
#include <cstdio>
#include <utility>

namespace ostrel {

Result<X11Connection> X11Connection::open(const char* display) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display, &screen_number);
  if (int code = xcb_connection_has_error(conn); code != 0) {
    xcb_disconnect(conn);
    return Error{xcb_connection_error_text(code)};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    return Error{"the X server has no screen " + std::to_string(screen_number)};
  }
  return X11Connection(conn, it.data);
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
  if (error) return Error{xcb_error_text(*error)};
  if (int code = xcb_connection_has_error(conn); code != 0) return Error{xcb_connection_error_text(code)};
  return {};
}

}  // namespace ostrel
