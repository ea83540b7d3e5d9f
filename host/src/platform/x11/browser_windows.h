#pragma once
// The X11 windows of browsers: which window belongs to a browser (by its
// class or by the process that owns it), and which browser window to act on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include "common/wait_clock.h"
#include "platform/x11/window_queries.h"

namespace ostrel {

// The browsers' process ids are remembered for 2 s on `clock`.
bool is_browser_window(xcb_connection_t* conn, xcb_window_t window, WaitClock& clock = steady_wait_clock());
std::optional<xcb_window_t> focused_browser_window(xcb_connection_t* conn, xcb_window_t root,
                                                   WaitClock& clock = steady_wait_clock());
// The largest browser window on screen among the top-level windows (the
// clients inside a window manager's frames).
std::optional<xcb_window_t> first_browser_in_tree(xcb_connection_t* conn, xcb_window_t root,
                                                  WaitClock& clock = steady_wait_clock());
// The browser window to act on, the one the user sees: the active one, the
// focused one, the upper one in the window manager's list, else the largest,
// each on screen (not minimised, not on another desktop). Only where no
// browser window is on screen, the upper one of the list (a minimised one).
std::optional<xcb_window_t> find_browser_window(xcb_connection_t* conn, xcb_window_t root,
                                                WaitClock& clock = steady_wait_clock());

// The outer rectangle of the browser window chosen as find_browser_window
// chooses, but only on screen, on a connection of its own.
std::optional<RectI32> active_browser_outer_rect(WaitClock& clock = steady_wait_clock());

// Brings the browser window (one of `owner`'s when given, chosen as
// find_browser_window chooses) to the front and waits until it is there. A
// window manager that activates windows is asked to, and judged by the window
// it marks active (a minimised window, in addition, by its frame back at rest
// around it, up to 2 s); without one the window is raised and given the input
// focus, and judged by that focus. The error says why it stayed behind; its
// kind is not_found when no such window is on the display. A stop ends the
// waits at once with the stop error.
Status focus_browser_window(const std::optional<BrowserOwner>& owner = std::nullopt,
                            WaitClock& clock = steady_wait_clock(), std::stop_token stop = {});

// Moves and sizes the browser window to the outer rectangle given (what is not
// given stays) and waits until the window manager has placed it: its outer
// rectangle then. A minimised window, chosen only where no browser window is
// on screen, is brought back to the front first.
Result<RectI32> place_browser_window(std::optional<int32_t> x, std::optional<int32_t> y, std::optional<int32_t> width,
                                     std::optional<int32_t> height, WaitClock& clock = steady_wait_clock());

}  // namespace ostrel
