#pragma once
// X11 queries about top-level windows: the active and focused window, the
// window manager's stacking list, window properties and a window's frame;
// and where the pointer is. Every window query reports absence rather than
// an error.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include "common/result.h"
#include "desktop/backend_interface.h"
#include "image/rect.h"
#include "platform/x11/connection.h"

namespace ostrel {

// _NET_FRAME_EXTENTS: left, right, top, bottom.
using FrameExtents = std::array<uint32_t, 4>;

std::optional<xcb_window_t> get_active_window(xcb_connection_t* conn, xcb_window_t root);

// The first 32-bit value of the window's property of that name and type;
// none when the window lacks it or it holds no such value.
std::optional<uint32_t> read_first_value(xcb_connection_t* conn, xcb_window_t window, std::string_view property,
                                         xcb_atom_t type);

// Whether a window manager runs that activates windows when asked (EWMH): the
// root's _NET_SUPPORTING_WM_CHECK names a window that names itself so, and
// _NET_SUPPORTED lists _NET_ACTIVE_WINDOW. A manager that has gone leaves a
// check window that no longer exists.
bool window_manager_activates(xcb_connection_t* conn, xcb_window_t root);

// The windows the window manager manages: _NET_CLIENT_LIST_STACKING, bottom-most
// first, or where it keeps only _NET_CLIENT_LIST, that one (in the order the
// windows were mapped). Read up to 1024 windows; empty without either list.
std::vector<xcb_window_t> read_client_list(xcb_connection_t* conn, xcb_window_t root);

// The client window that a child of the root stands for: the first window
// from it downwards that carries WM_STATE (a window manager puts each client
// into a frame of its own and marks the client so); none when no window there
// carries it, as without a window manager. `wm_state` is that atom.
std::optional<xcb_window_t> client_window_within(xcb_connection_t* conn, xcb_window_t top_level,
                                                 xcb_atom_t wm_state);

// What a failed pointer query says first.
inline constexpr std::string_view kNoPointerDisplay = "no X11 display for the pointer query";

// The pointer on the root window, on the connection the small queries share,
// or "input_failed: no X11 display for the pointer query", followed by why
// when the connection says so (it could not be made, or it broke).
Result<std::pair<int32_t, int32_t>> x11_pointer_position();
// The window with its frame, in root coordinates.
std::optional<RectI32> read_window_outer_rect(xcb_connection_t* conn, xcb_window_t root, xcb_window_t window);
// Whether the root's child that holds the window (a window manager's frame)
// takes in the whole window with its frame extents, as a frame at rest does.
// A window manager that animates a window back from its minimised state
// moves and shrinks the frame meanwhile, and the window's rectangle then
// lies wherever the animation has the frame. True for a window that is a
// child of the root itself; false when the server does not answer.
bool frame_holds_window(xcb_connection_t* conn, xcb_window_t root, xcb_window_t window);

// How the window stands among the root's children, read in a few round trips
// (its ancestors up to the root, the root's children, and the attributes and
// geometry of those stacked above its top-level window). Viewable false when
// the window is gone; none when the server did not answer.
std::optional<WindowStacking> read_window_stacking(xcb_connection_t* conn, xcb_window_t root, xcb_window_t window);

// The 32-bit values of a _NET_FRAME_EXTENTS reply; none unless its format is 32.
std::optional<std::vector<uint32_t>> parse_frame_extents(const xcb_get_property_reply_t& reply);
// The 32-bit values the bytes hold; a count below 4 bytes gives an empty list.
std::vector<uint32_t> parse_cardinal_list(std::string_view bytes);

Status flush_x11(xcb_connection_t* conn);
std::string x11_error_text(const xcb_generic_error_t& error);
std::string x11_error_text(xcb_connection_t* conn);
std::string window_vanished_error();

// The frame extents of a window; all 0 when absent or not four values.
FrameExtents read_frame_extents(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t extents_atom);

// The window's gravity from its WM_NORMAL_HINTS (XCB_GRAVITY_...): where a
// window manager puts the frame for the position a configure request names.
// NorthWest, the default, when the hints name none.
uint32_t read_window_gravity(xcb_connection_t* conn, xcb_window_t window);

// What to add to the frame's outer corner to get the position a configure
// request must name for a window of this gravity inside a frame of these
// extents: nothing for NorthWest, the frame's left and top for Static (the
// client's own corner is meant), the frame's widths or half of them for the
// other outer points.
std::pair<int64_t, int64_t> gravity_shift(uint32_t gravity, const FrameExtents& extents);

// Asks the window manager to activate the window (a _NET_ACTIVE_WINDOW client
// message to the root from a pager), then flushes.
Status send_activate_window(xcb_connection_t* conn, xcb_window_t root, xcb_window_t window,
                            xcb_atom_t active_window_atom);

// Puts the window above its siblings and gives it the input focus (which
// goes back to the pointer's window should it vanish), as a client may where
// no window manager does it; the server's error when the window is not
// viewable.
Status raise_and_focus_window(xcb_connection_t* conn, xcb_window_t window);

// One ConfigureWindow with the given fields, then a flush. X carries positions
// and sizes in 16 bits: a value beyond is taken to the nearest one it can
// carry rather than wrapped round.
Status configure_window(xcb_connection_t* conn, xcb_window_t window, std::optional<int32_t> x,
                        std::optional<int32_t> y, std::optional<uint32_t> width, std::optional<uint32_t> height);

// Has this connection told of the window's configuration changes, so that a
// window manager's answer to a configure request can be awaited.
Status watch_window_configuration(xcb_connection_t* conn, xcb_window_t window);
// Waits up to `limit` for a ConfigureNotify of the window (a window manager
// sends one even when it leaves the window as it was) or its destruction;
// false when neither came.
bool await_window_configured(xcb_connection_t* conn, xcb_window_t window, std::chrono::milliseconds limit);

// ---- Request and reply pairs ----

struct WindowGeometry {
  int16_t x = 0;
  int16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};
xcb_get_geometry_cookie_t send_get_geometry(xcb_connection_t* conn, xcb_window_t window);
std::optional<WindowGeometry> recv_get_geometry(xcb_connection_t* conn, xcb_get_geometry_cookie_t cookie);

xcb_translate_coordinates_cookie_t send_translate_coordinates(xcb_connection_t* conn, xcb_window_t window,
                                                              xcb_window_t root);
// The window's (0, 0) in root coordinates.
std::optional<std::pair<int16_t, int16_t>> recv_translate_coordinates(xcb_connection_t* conn,
                                                                      xcb_translate_coordinates_cookie_t cookie);

xcb_intern_atom_cookie_t intern_atom(xcb_connection_t* conn, std::string_view name);
// The atom, or the error's text.
Result<xcb_atom_t> recv_intern_atom(xcb_connection_t* conn, xcb_intern_atom_cookie_t cookie);

xcb_get_property_cookie_t send_get_property(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property,
                                            xcb_atom_t type, uint32_t length);
XcbPtr<xcb_get_property_reply_t> recv_get_property(xcb_connection_t* conn, xcb_get_property_cookie_t cookie);

xcb_query_tree_cookie_t send_query_tree(xcb_connection_t* conn, xcb_window_t window);
struct WindowTree {
  xcb_window_t parent = 0;
  std::vector<xcb_window_t> children;  // bottom-most first
};
std::optional<WindowTree> recv_query_tree(xcb_connection_t* conn, xcb_query_tree_cookie_t cookie);

// The raw bytes of a property reply.
std::string_view property_bytes(const xcb_get_property_reply_t& reply);

}  // namespace ostrel
