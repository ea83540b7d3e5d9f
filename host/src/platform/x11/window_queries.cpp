#include "platform/x11/window_queries.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/x11/screen_capture.h"

namespace ostrel {
namespace {

// No window manager nests a window deeper than this below the root.
constexpr int kMaxAncestors = 32;
// Window managers put a client one or two windows below its frame.
constexpr int kMaxClientDepth = 4;
constexpr uint32_t kMaxClientListLength = 1024;

// The window with its border, in its parent's coordinates.
std::optional<RectI32> recv_outer_geometry(xcb_connection_t* conn, xcb_get_geometry_cookie_t cookie) {
  XcbPtr<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(conn, cookie, nullptr));
  if (!reply) return std::nullopt;
  const int32_t border = 2 * int32_t{reply->border_width};
  return RectI32{reply->x, reply->y, int32_t{reply->width} + border, int32_t{reply->height} + border};
}

bool overlap(const RectI32& a, const RectI32& b) {
  return int64_t{a.x} < int64_t{b.x} + b.width && int64_t{b.x} < int64_t{a.x} + a.width &&
         int64_t{a.y} < int64_t{b.y} + b.height && int64_t{b.y} < int64_t{a.y} + a.height;
}

}  // namespace

xcb_get_geometry_cookie_t send_get_geometry(xcb_connection_t* conn, xcb_window_t window) {
  return xcb_get_geometry(conn, window);
}

std::optional<WindowGeometry> recv_get_geometry(xcb_connection_t* conn, xcb_get_geometry_cookie_t cookie) {
  XcbPtr<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(conn, cookie, nullptr));
  if (!reply) return std::nullopt;
  return WindowGeometry{reply->x, reply->y, reply->width, reply->height};
}

xcb_translate_coordinates_cookie_t send_translate_coordinates(xcb_connection_t* conn, xcb_window_t window,
                                                              xcb_window_t root) {
  return xcb_translate_coordinates(conn, window, root, 0, 0);
}

std::optional<std::pair<int16_t, int16_t>> recv_translate_coordinates(xcb_connection_t* conn,
                                                                      xcb_translate_coordinates_cookie_t cookie) {
  XcbPtr<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(conn, cookie, nullptr));
  if (!reply) return std::nullopt;
  return std::pair{reply->dst_x, reply->dst_y};
}

xcb_intern_atom_cookie_t intern_atom(xcb_connection_t* conn, std::string_view name) {
  return xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.data());
}

Result<xcb_atom_t> recv_intern_atom(xcb_connection_t* conn, xcb_intern_atom_cookie_t cookie) {
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookie, &raw));
  XcbPtr<xcb_generic_error_t> error(raw);
  if (!reply) return Error::general(error ? x11_error_text(*error) : x11_error_text(conn));
  return reply->atom;
}

xcb_get_property_cookie_t send_get_property(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type, uint32_t length) {
  return xcb_get_property(conn, 0, window, property, type, 0, length);
}

XcbPtr<xcb_get_property_reply_t> recv_get_property(xcb_connection_t* conn, xcb_get_property_cookie_t cookie) {
  return XcbPtr<xcb_get_property_reply_t>(xcb_get_property_reply(conn, cookie, nullptr));
}

xcb_query_tree_cookie_t send_query_tree(xcb_connection_t* conn, xcb_window_t window) {
  return xcb_query_tree(conn, window);
}

std::optional<WindowTree> recv_query_tree(xcb_connection_t* conn, xcb_query_tree_cookie_t cookie) {
  XcbPtr<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(conn, cookie, nullptr));
  if (!reply) return std::nullopt;
  WindowTree tree;
  tree.parent = reply->parent;
  const xcb_window_t* children = xcb_query_tree_children(reply.get());
  tree.children.assign(children, children + xcb_query_tree_children_length(reply.get()));
  return tree;
}

std::optional<WindowStacking> read_window_stacking(xcb_connection_t* conn, xcb_window_t root, xcb_window_t window) {
  WindowStacking stacking;
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_get_window_attributes_reply_t> own(
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), &raw));
  XcbPtr<xcb_generic_error_t> own_error(raw);
  if (!own) {
    if (own_error && own_error->error_code == XCB_WINDOW) return stacking;
    return std::nullopt;
  }
  if (own->map_state != XCB_MAP_STATE_VIEWABLE) return stacking;

  // The root's child that holds it: a window manager's frame reparents it.
  xcb_window_t top = window;
  for (int depth = 0;; ++depth) {
    if (depth == kMaxAncestors) return std::nullopt;
    auto tree = recv_query_tree(conn, send_query_tree(conn, top));
    if (!tree) return std::nullopt;
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) break;
    top = tree->parent;
  }
  auto stack = recv_query_tree(conn, send_query_tree(conn, root));
  if (!stack) return std::nullopt;
  const auto at = std::find(stack->children.begin(), stack->children.end(), top);
  // Restacked or reparented meanwhile.
  if (at == stack->children.end()) return std::nullopt;

  // Every window above it at once, then the answers.
  const xcb_get_geometry_cookie_t top_geometry = send_get_geometry(conn, top);
  struct Asked {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
  };
  std::vector<Asked> asked;
  for (auto it = at + 1; it != stack->children.end(); ++it) {
    asked.push_back(Asked{xcb_get_window_attributes(conn, *it), send_get_geometry(conn, *it)});
  }
  const std::optional<RectI32> top_rect = recv_outer_geometry(conn, top_geometry);
  for (const Asked& a : asked) {
    XcbPtr<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(conn, a.attributes, nullptr));
    const std::optional<RectI32> rect = recv_outer_geometry(conn, a.geometry);
    // A window gone meanwhile covers nothing, nor does one that only takes input.
    if (!attributes || !rect || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      continue;
    }
    if (top_rect && overlap(*rect, *top_rect)) stacking.above.push_back(*rect);
  }
  if (!top_rect || xcb_connection_has_error(conn) != 0) return std::nullopt;
  stacking.viewable = true;
  stacking.top_level = *top_rect;
  return stacking;
}

std::string_view property_bytes(const xcb_get_property_reply_t& reply) {
  auto* r = const_cast<xcb_get_property_reply_t*>(&reply);
  // The value length is already counted in bytes.
  return {static_cast<const char*>(xcb_get_property_value(r)), static_cast<size_t>(xcb_get_property_value_length(r))};
}

std::vector<uint32_t> parse_cardinal_list(std::string_view bytes) {
  std::vector<uint32_t> values(bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

std::optional<std::vector<uint32_t>> parse_frame_extents(const xcb_get_property_reply_t& reply) {
  if (reply.format != 32) return std::nullopt;
  return parse_cardinal_list(property_bytes(reply));
}

Status flush_x11(xcb_connection_t* conn) {
  if (xcb_flush(conn) > 0) return {};
  return Error::general(x11_error_text(conn));
}

std::string x11_error_text(const xcb_generic_error_t& error) { return xcb_error_text(error); }

std::string x11_error_text(xcb_connection_t* conn) {
  int code = xcb_connection_has_error(conn);
  return code != 0 ? xcb_connection_error_text(code) : "X11 request failed";
}

Result<std::pair<int32_t, int32_t>> x11_pointer_position() {
  std::optional<std::pair<int32_t, int32_t>> position;
  std::optional<Error> broke;
  // A kept connection that broke is asked again on a fresh one: the last
  // connection asked has the answer.
  const Status opened = with_kept_connection([&](const X11Connection& conn) {
    XcbPtr<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(conn.get(), xcb_query_pointer(conn.get(), conn.root()), nullptr));
    broke.reset();
    if (reply) {
      position.emplace(reply->root_x, reply->root_y);
    } else if (conn.broken()) {
      broke = Error::general(x11_error_text(conn.get()));
    }
  });
  // Why there is no display to ask, when that is known: the connection's own words.
  if (!opened) return Error::wrap(ErrorKind::input_failed, kNoPointerDisplay, opened.error());
  if (position) return *position;
  if (broke) return Error::wrap(ErrorKind::input_failed, kNoPointerDisplay, *broke);
  return Error(ErrorKind::input_failed, std::string(kNoPointerDisplay));
}

std::string window_vanished_error() { return "the browser window vanished while moving it"; }

std::optional<uint32_t> read_first_value(xcb_connection_t* conn, xcb_window_t window, std::string_view property,
                                         xcb_atom_t type) {
  auto atom = recv_intern_atom(conn, intern_atom(conn, property));
  if (!atom) return std::nullopt;
  auto reply = recv_get_property(conn, send_get_property(conn, window, *atom, type, 1));
  if (!reply || reply->format != 32) return std::nullopt;
  auto values = parse_cardinal_list(property_bytes(*reply));
  if (values.empty()) return std::nullopt;
  return values[0];
}

std::optional<xcb_window_t> get_active_window(xcb_connection_t* conn, xcb_window_t root) {
  auto window = read_first_value(conn, root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  return window;
}

bool window_manager_activates(xcb_connection_t* conn, xcb_window_t root) {
  constexpr uint32_t kMaxSupported = 4096;
  auto supported = recv_intern_atom(conn, intern_atom(conn, "_NET_SUPPORTED"));
  auto active = recv_intern_atom(conn, intern_atom(conn, "_NET_ACTIVE_WINDOW"));
  if (!supported || !active) return false;
  const auto check_window = [&](xcb_window_t window) {
    return read_first_value(conn, window, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
  };
  const auto wm_window = check_window(root);
  if (!wm_window || *wm_window == XCB_WINDOW_NONE || check_window(*wm_window) != wm_window) return false;
  auto list = recv_get_property(conn, send_get_property(conn, root, *supported, XCB_ATOM_ATOM, kMaxSupported));
  if (!list || list->format != 32) return false;
  const auto atoms = parse_cardinal_list(property_bytes(*list));
  return std::find(atoms.begin(), atoms.end(), *active) != atoms.end();
}

std::vector<xcb_window_t> read_client_list(xcb_connection_t* conn, xcb_window_t root) {
  for (std::string_view name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    auto atom = recv_intern_atom(conn, intern_atom(conn, name));
    if (!atom) continue;
    auto reply = recv_get_property(conn, send_get_property(conn, root, *atom, XCB_ATOM_WINDOW, kMaxClientListLength));
    if (!reply || reply->format != 32) continue;
    auto windows = parse_cardinal_list(property_bytes(*reply));
    if (!windows.empty()) return windows;
  }
  return {};
}

std::optional<xcb_window_t> client_window_within(xcb_connection_t* conn, xcb_window_t top_level, xcb_atom_t wm_state) {
  // Level by level, each level's requests sent before their replies are read.
  std::vector<xcb_window_t> level{top_level};
  for (int depth = 0; depth < kMaxClientDepth && !level.empty(); ++depth) {
    std::vector<xcb_get_property_cookie_t> marks;
    for (xcb_window_t window : level) {
      marks.push_back(send_get_property(conn, window, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0));
    }
    std::optional<xcb_window_t> client;
    for (size_t i = 0; i < level.size(); ++i) {
      auto reply = recv_get_property(conn, marks[i]);
      if (!client && reply && reply->type != XCB_ATOM_NONE) client = level[i];
    }
    if (client) return client;
    std::vector<xcb_query_tree_cookie_t> trees;
    for (xcb_window_t window : level) trees.push_back(send_query_tree(conn, window));
    std::vector<xcb_window_t> next;
    for (auto cookie : trees) {
      auto tree = recv_query_tree(conn, cookie);
      if (tree) next.insert(next.end(), tree->children.begin(), tree->children.end());
    }
    level = std::move(next);
  }
  return std::nullopt;
}

FrameExtents read_frame_extents(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t extents_atom) {
  FrameExtents extents{0, 0, 0, 0};
  auto reply = recv_get_property(conn, send_get_property(conn, window, extents_atom, XCB_ATOM_CARDINAL, 4));
  if (!reply) return extents;
  auto values = parse_frame_extents(*reply);
  if (values && values->size() == 4) std::copy(values->begin(), values->end(), extents.begin());
  return extents;
}

std::optional<RectI32> read_window_outer_rect(xcb_connection_t* conn, xcb_window_t root, xcb_window_t window) {
  auto geometry = recv_get_geometry(conn, send_get_geometry(conn, window));
  if (!geometry) return std::nullopt;
  auto origin = recv_translate_coordinates(conn, send_translate_coordinates(conn, window, root));
  if (!origin) return std::nullopt;
  FrameExtents e{0, 0, 0, 0};
  if (auto atom = recv_intern_atom(conn, intern_atom(conn, "_NET_FRAME_EXTENTS"))) {
    e = read_frame_extents(conn, window, *atom);
  }
  const auto [left, right, top, bottom] = e;
  RectI32 rect;
  rect.x = static_cast<int32_t>(int64_t{origin->first} - left);
  rect.y = static_cast<int32_t>(int64_t{origin->second} - top);
  rect.width = static_cast<int32_t>(int64_t{geometry->width} + left + right);
  rect.height = static_cast<int32_t>(int64_t{geometry->height} + top + bottom);
  return rect;
}

bool frame_holds_window(xcb_connection_t* conn, xcb_window_t root, xcb_window_t window) {
  xcb_window_t top = window;
  for (int depth = 0;; ++depth) {
    if (depth == kMaxAncestors) return false;
    auto tree = recv_query_tree(conn, send_query_tree(conn, top));
    if (!tree) return false;
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) break;
    top = tree->parent;
  }
  if (top == window) return true;
  const std::optional<RectI32> frame = recv_outer_geometry(conn, send_get_geometry(conn, top));
  const std::optional<RectI32> outer = read_window_outer_rect(conn, root, window);
  if (!frame || !outer) return false;
  return int64_t{frame->x} <= outer->x && int64_t{frame->y} <= outer->y &&
         int64_t{frame->x} + frame->width >= int64_t{outer->x} + outer->width &&
         int64_t{frame->y} + frame->height >= int64_t{outer->y} + outer->height;
}

uint32_t read_window_gravity(xcb_connection_t* conn, xcb_window_t window) {
  // WM_SIZE_HINTS: flags, then 16 values, the gravity last.
  constexpr uint32_t kHintsLength = 18;
  constexpr uint32_t kGravityGiven = 1u << 9;  // PWinGravity
  auto reply = recv_get_property(
      conn, send_get_property(conn, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, kHintsLength));
  if (!reply || reply->format != 32) return XCB_GRAVITY_NORTH_WEST;
  const auto hints = parse_cardinal_list(property_bytes(*reply));
  if (hints.size() < kHintsLength || (hints[0] & kGravityGiven) == 0) return XCB_GRAVITY_NORTH_WEST;
  return hints[kHintsLength - 1];
}

std::pair<int64_t, int64_t> gravity_shift(uint32_t gravity, const FrameExtents& extents) {
  const int64_t left = extents[0], right = extents[1], top = extents[2], bottom = extents[3];
  switch (gravity) {
    case XCB_GRAVITY_NORTH: return {(left + right) / 2, 0};
    case XCB_GRAVITY_NORTH_EAST: return {left + right, 0};
    case XCB_GRAVITY_WEST: return {0, (top + bottom) / 2};
    case XCB_GRAVITY_CENTER: return {(left + right) / 2, (top + bottom) / 2};
    case XCB_GRAVITY_EAST: return {left + right, (top + bottom) / 2};
    case XCB_GRAVITY_SOUTH_WEST: return {0, top + bottom};
    case XCB_GRAVITY_SOUTH: return {(left + right) / 2, top + bottom};
    case XCB_GRAVITY_SOUTH_EAST: return {left + right, top + bottom};
    case XCB_GRAVITY_STATIC: return {left, top};
    default: return {0, 0};  // NorthWest, and values no window may ask for
  }
}

Status send_activate_window(xcb_connection_t* conn, xcb_window_t root, xcb_window_t window,
                            xcb_atom_t active_window_atom) {
  xcb_client_message_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = active_window_atom;
  event.data.data32[0] = 2;  // source indication: a pager
  xcb_send_event(conn, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  return flush_x11(conn);
}

Status raise_and_focus_window(xcb_connection_t* conn, xcb_window_t window) {
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  if (auto raised =
          check_request(conn, xcb_configure_window_checked(conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above));
      !raised) {
    return raised;
  }
  return check_request(conn, xcb_set_input_focus_checked(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME));
}

Status configure_window(xcb_connection_t* conn, xcb_window_t window, std::optional<int32_t> x,
                        std::optional<int32_t> y, std::optional<uint32_t> width, std::optional<uint32_t> height) {
  uint16_t mask = 0;
  uint32_t values[4];
  int n = 0;
  auto position = [](int32_t v) { return static_cast<uint32_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); };
  auto size = [](uint32_t v) { return std::clamp<uint32_t>(v, 1, UINT16_MAX); };
  if (x) {
    mask |= XCB_CONFIG_WINDOW_X;
    values[n++] = position(*x);
  }
  if (y) {
    mask |= XCB_CONFIG_WINDOW_Y;
    values[n++] = position(*y);
  }
  if (width) {
    mask |= XCB_CONFIG_WINDOW_WIDTH;
    values[n++] = size(*width);
  }
  if (height) {
    mask |= XCB_CONFIG_WINDOW_HEIGHT;
    values[n++] = size(*height);
  }
  xcb_configure_window(conn, window, mask, values);
  return flush_x11(conn);
}

Status watch_window_configuration(xcb_connection_t* conn, xcb_window_t window) {
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  return check_request(conn, xcb_change_window_attributes_checked(conn, window, XCB_CW_EVENT_MASK, &mask));
}

bool await_window_configured(xcb_connection_t* conn, xcb_window_t window, std::chrono::milliseconds limit) {
  // Real time: the wait is a poll on the X server's socket, whose deadline
  // only the kernel can keep.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      const uint8_t type = event->response_type & 0x7f;
      bool answered = false;
      if (type == XCB_CONFIGURE_NOTIFY) {
        answered = reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window == window;
      } else if (type == XCB_DESTROY_NOTIFY) {
        answered = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == window;
      }
      std::free(event);
      if (answered) return true;
    }
    if (xcb_connection_has_error(conn) != 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

}  // namespace ostrel
