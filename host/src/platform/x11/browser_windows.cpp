#include "platform/x11/browser_windows.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <mutex>

#include "common/browser_processes.h"
#include "common/poll_until.h"
#include "common/stop_error.h"
#include "common/text.h"
#include "platform/x11/screen_capture.h"

namespace ostrel {
namespace {

// Substrings of WM_CLASS that mark a browser window, in the order looked for.
constexpr std::array<std::string_view, 6> kWindowClassNames = {"chrome",         "chromium", "firefox",
                                                               "microsoft-edge", "brave",    "navigator"};
// The substring of WM_CLASS that names each browser family.
constexpr std::pair<std::string_view, std::string_view> kFamilyClassNames[] = {
    {"google-chrome", "chrome"}, {"chromium", "chromium"}, {"microsoft-edge", "edge"}, {"firefox", "firefox"},
    {"brave", "brave"},          {"opera", "opera"},       {"vivaldi", "vivaldi"}};

constexpr auto kPidCacheLife = std::chrono::seconds(2);
constexpr int kFocusedWindowHops = 16;

constexpr int kFocusChecks = 10;
constexpr auto kFocusCheckPause = std::chrono::milliseconds(30);
constexpr int kPlacementChecks = 10;
constexpr auto kPlacementCheckPause = std::chrono::milliseconds(40);
// How long a window manager gets to answer a configure request.
constexpr auto kPlacementAnswerLimit = std::chrono::milliseconds(2000);
// How long a window brought back from its minimised state may take to reach
// its place (openbox animates it there over 150 ms, later on a busy machine),
// and how often it is looked at meanwhile.
constexpr auto kRestoreLimit = std::chrono::milliseconds(2000);
constexpr auto kRestoreLook = std::chrono::milliseconds(15);
constexpr int64_t kMinimumClientSize = 100;

struct PidCache {
  std::mutex mutex;
  std::optional<WaitClock::time_point> filled;
  // The clock that timed the fill: a list is fresh only on the same clock.
  WaitClock* fill_clock = nullptr;
  std::vector<uint32_t> pids;
};

PidCache& browser_pid_cache() {
  static auto* cache = new PidCache();
  return *cache;
}

std::vector<uint32_t> cached_browser_pids(WaitClock& clock) {
  auto& cache = browser_pid_cache();
  std::lock_guard lock(cache.mutex);
  const auto now = clock.now();
  if (!cache.filled || cache.fill_clock != &clock || now - *cache.filled >= kPidCacheLife) {
    cache.pids.clear();
    for (const auto& p : scan_browser_processes()) cache.pids.push_back(p.pid);
    cache.filled = now;
    cache.fill_clock = &clock;
  }
  return cache.pids;
}

bool is_viewable(xcb_connection_t* conn, xcb_window_t window) {
  XcbPtr<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
  return attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

// WM_CLASS, lower-cased; none when the window has none.
std::optional<std::string> window_class(xcb_connection_t* conn, xcb_window_t window) {
  auto reply = recv_get_property(conn, send_get_property(conn, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 64));
  if (!reply) return std::nullopt;
  return ascii_lower(to_utf8_lossy(property_bytes(*reply)));
}

// The process that owns the window.
std::optional<uint32_t> window_pid(xcb_connection_t* conn, xcb_window_t window) {
  return read_first_value(conn, window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
}

bool class_names_family(xcb_connection_t* conn, xcb_window_t window, std::string_view family) {
  const auto text = window_class(conn, window);
  if (!text) return false;
  for (const auto& [name, family_of_name] : kFamilyClassNames) {
    if (family_of_name == family && text->find(name) != std::string::npos) return true;
  }
  return false;
}

using WindowFilter = std::function<bool(xcb_window_t)>;
bool any_window(xcb_window_t) { return true; }

// The largest browser window on screen among the top-level windows that
// `accept` takes.
std::optional<xcb_window_t> largest_browser_on_screen(xcb_connection_t* conn, xcb_window_t root,
                                                      const WindowFilter& accept, WaitClock& clock) {
  auto tree = recv_query_tree(conn, send_query_tree(conn, root));
  if (!tree) return std::nullopt;
  // Under a window manager the root's children are its frames: the client
  // inside each is the window to look at.
  const auto wm_state = recv_intern_atom(conn, intern_atom(conn, "WM_STATE"));
  std::optional<xcb_window_t> best;
  uint64_t best_area = 0;
  for (xcb_window_t child : tree->children) {
    const auto client = wm_state ? client_window_within(conn, child, *wm_state) : std::nullopt;
    const xcb_window_t window = client.value_or(child);
    if (!is_browser_window(conn, window, clock) || !is_viewable(conn, window) || !accept(window)) continue;
    auto geometry = recv_get_geometry(conn, send_get_geometry(conn, window));
    if (!geometry) continue;
    uint64_t area = uint64_t{geometry->width} * geometry->height;
    if (!best || area > best_area) {
      best = window;
      best_area = area;
    }
  }
  return best;
}

// Which windows may be chosen: for focusing and placing, a minimised browser
// window too when no other is on screen (it is brought back); for the
// rectangle, which tells where the browser shows, only those on screen.
enum class Listed { any, viewable };

// The browser window to act on among those `accept` takes: the one the user
// sees — the active window, the focused one, the upper one on screen in the
// window manager's list, else the largest on screen — and, where none is on
// screen and `listed` allows it, the upper one of the list.
std::optional<xcb_window_t> choose_browser_window(xcb_connection_t* conn, xcb_window_t root, Listed listed,
                                                  const WindowFilter& accept, WaitClock& clock) {
  const auto fits = [&](xcb_window_t window) { return is_browser_window(conn, window, clock) && accept(window); };
  const auto shown = [&](std::optional<xcb_window_t> window) {
    return window && fits(*window) && is_viewable(conn, *window);
  };
  if (auto active = get_active_window(conn, root); shown(active)) return active;
  if (auto focused = focused_browser_window(conn, root, clock); shown(focused)) return focused;
  const auto windows = read_client_list(conn, root);
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (shown(*it)) return *it;
  }
  if (auto largest = largest_browser_on_screen(conn, root, accept, clock)) return largest;
  if (listed == Listed::any) {
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      if (fits(*it)) return *it;
    }
  }
  return std::nullopt;
}

// Any browser's window, or one of `owner`'s: those its process owns first.
std::optional<xcb_window_t> choose_window(xcb_connection_t* conn, xcb_window_t root, Listed listed,
                                          const std::optional<BrowserOwner>& owner, WaitClock& clock) {
  if (!owner) return choose_browser_window(conn, root, listed, any_window, clock);
  const auto owned = [&](xcb_window_t window) { return window_pid(conn, window) == owner->pid; };
  if (auto window = choose_browser_window(conn, root, listed, owned, clock)) return window;
  const auto of_family = [&](xcb_window_t window) { return class_names_family(conn, window, owner->family); };
  return choose_browser_window(conn, root, listed, of_family, clock);
}

// Up to kFocusChecks looks, kFocusCheckPause apart, until `in_front` holds:
// whether it did, or the stop error.
Result<bool> await_front(const std::function<bool()>& in_front, WaitClock& clock, std::stop_token stop) {
  for (int i = 0; i < kFocusChecks; ++i) {
    if (!clock.sleep_unless_stopped(stop, kFocusCheckPause)) return stop_error();
    if (in_front()) return true;
  }
  return false;
}

// Brings the window to the front and waits until it is there. A window
// manager that activates windows is asked to (it also brings a minimised
// window back), and the window is in front once the manager marks it active.
// Without one nobody would answer: the window is raised and given the input
// focus here, and it is in front once the focus is in it. A stop ends the
// waits with the stop error: the caller's next step must not run.
Status bring_to_front(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, WaitClock& clock,
                      std::stop_token stop) {
  if (window_manager_activates(c, root)) {
    const auto active = [&] { return get_active_window(c, root) == window && is_viewable(c, window); };
    if (active()) return {};
    const bool was_shown = is_viewable(c, window);
    auto atom = recv_intern_atom(c, intern_atom(c, "_NET_ACTIVE_WINDOW"));
    if (!atom) return atom.error();
    if (auto sent = send_activate_window(c, root, window, *atom); !sent) return sent.error();
    auto came = await_front(active, clock, stop);
    if (!came) return came.error();
    if (!*came) return Error::general("the window manager kept the focus");
    // Marked active as soon as it is mapped again, a minimised window may
    // still be on its way to its place: what the caller reads next (its
    // rectangle, the screen) is read once it is there. A window manager that
    // never settles it so only costs the wait.
    if (!was_shown) {
      auto placed = poll_until(clock, stop, kRestoreLimit, kRestoreLook, [&]() -> Result<PollStep> {
        return frame_holds_window(c, root, window) ? PollStep::done : PollStep::again;
      });
      if (!placed) return placed.error();
    }
    return {};
  }
  if (!is_viewable(c, window)) {
    return Error::general("the browser window is not on screen, and no window manager runs to bring it back");
  }
  const auto focused = [&] { return focused_browser_window(c, root, clock) == window; };
  if (auto raised = raise_and_focus_window(c, window); !raised) return raised;
  if (focused()) return {};
  auto came = await_front(focused, clock, stop);
  if (!came) return came.error();
  if (*came) return {};
  return Error::general("the browser window did not keep the input focus");
}

// A configure request for the client window; what is not given stays.
struct ClientPlacement {
  std::optional<int32_t> x, y;
  std::optional<uint32_t> width, height;
};

std::optional<int32_t> shifted(std::optional<int32_t> v, int64_t shift) {
  if (!v) return std::nullopt;
  return static_cast<int32_t>(std::clamp<int64_t>(*v + shift, INT32_MIN, INT32_MAX));
}

// Sends the request and waits until the window manager has placed the
// window: its outer rectangle then. `changes` says the request moves or
// sizes the window, so that the window manager's answer comes first.
Result<RectI32> configure_and_confirm(xcb_connection_t* c, xcb_window_t root, xcb_window_t window,
                                      const ClientPlacement& request, bool changes, WaitClock& clock) {
  // A busy window manager places the window late, and readings taken before
  // it has would agree on the old place. (A request that changes nothing may
  // go unanswered.)
  const bool watched = changes && watch_window_configuration(c, window).ok();
  if (auto ok = configure_window(c, window, request.x, request.y, request.width, request.height); !ok) {
    return ok.error();
  }
  if (watched) (void)await_window_configured(c, window, kPlacementAnswerLimit);

  // The window manager may go on adjusting the window: wait for two equal readings.
  auto previous = read_window_outer_rect(c, root, window);
  for (int i = 0; i < kPlacementChecks; ++i) {
    clock.sleep_for(kPlacementCheckPause);
    auto current = read_window_outer_rect(c, root, window);
    if (previous && current && *previous == *current) return *current;
    if (!previous && !current) return Error::general(window_vanished_error());
    previous = current;
  }
  if (!previous) return Error::general(window_vanished_error());
  return *previous;
}

}  // namespace

bool is_browser_window(xcb_connection_t* conn, xcb_window_t window, WaitClock& clock) {
  if (const auto text = window_class(conn, window)) {
    for (auto name : kWindowClassNames) {
      if (text->find(name) != std::string::npos) return true;
    }
  }
  const auto pid = window_pid(conn, window);
  if (!pid) return false;
  if (*pid == static_cast<uint32_t>(::getppid())) return true;
  auto pids = cached_browser_pids(clock);
  return std::find(pids.begin(), pids.end(), *pid) != pids.end();
}

std::optional<xcb_window_t> focused_browser_window(xcb_connection_t* conn, xcb_window_t root, WaitClock& clock) {
  XcbPtr<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  if (!focus) return std::nullopt;
  xcb_window_t window = focus->focus;
  for (int i = 0; i < kFocusedWindowHops; ++i) {
    // PointerRoot (1) names no window; the server refuses it like any other non-window.
    if (window == XCB_NONE || window == root) return std::nullopt;
    if (is_browser_window(conn, window, clock)) return window;
    auto tree = recv_query_tree(conn, send_query_tree(conn, window));
    if (!tree) return std::nullopt;
    window = tree->parent;
  }
  return std::nullopt;
}

std::optional<xcb_window_t> first_browser_in_tree(xcb_connection_t* conn, xcb_window_t root, WaitClock& clock) {
  return largest_browser_on_screen(conn, root, any_window, clock);
}

std::optional<xcb_window_t> find_browser_window(xcb_connection_t* conn, xcb_window_t root, WaitClock& clock) {
  return choose_window(conn, root, Listed::any, std::nullopt, clock);
}

std::optional<RectI32> active_browser_outer_rect(WaitClock& clock) {
  std::optional<RectI32> rect;
  (void)with_kept_connection([&rect, &clock](const X11Connection& conn) {
    rect.reset();
    if (auto window = choose_window(conn.get(), conn.root(), Listed::viewable, std::nullopt, clock)) {
      rect = read_window_outer_rect(conn.get(), conn.root(), *window);
    }
  });
  return rect;
}

Status focus_browser_window(const std::optional<BrowserOwner>& owner, WaitClock& clock, std::stop_token stop) {
  auto conn = X11Connection::open();
  if (!conn) return Error::general("no X11 display (" + conn.error().text() + ")").because(conn.error());
  xcb_connection_t* c = conn->get();
  auto window = choose_window(c, conn->root(), Listed::any, owner, clock);
  if (!window) {
    return Error(ErrorKind::not_found, "no " + (owner ? owner->family + " window" : std::string("browser window")) +
                                           " on the X11 display (a Wayland-native browser cannot be focused from "
                                           "outside)");
  }
  return bring_to_front(c, conn->root(), *window, clock, std::move(stop));
}

Result<RectI32> place_browser_window(std::optional<int32_t> x, std::optional<int32_t> y, std::optional<int32_t> width,
                                     std::optional<int32_t> height, WaitClock& clock) {
  auto conn = X11Connection::open();
  if (!conn) {
    return Error::general("no X11 display (" + conn.error().text() +
                          ") — a Wayland-native browser window cannot be moved from outside")
        .because(conn.error());
  }
  xcb_connection_t* c = conn->get();
  const xcb_window_t root = conn->root();
  auto window = find_browser_window(c, root, clock);
  if (!window) {
    return Error::general(
        "no browser window found (Chrome, Edge, Firefox, Brave) on the X11 display — a Wayland-native browser "
        "window cannot be moved from outside");
  }
  // Only a minimised browser window: it comes back first, so that it lands
  // where the user sees it and the rectangle reports it.
  if (!is_viewable(c, *window)) {
    if (auto shown = bring_to_front(c, root, *window, clock, std::stop_token()); !shown) {
      return Error::general("the browser window is minimised and could not be brought back to be placed (" +
                            shown.error().text() + ")")
          .because(shown.error());
    }
  }
  auto atom = recv_intern_atom(c, intern_atom(c, "_NET_FRAME_EXTENTS"));
  if (!atom) return atom.error();
  const FrameExtents extents = read_frame_extents(c, *window, *atom);
  const auto [left, right, top, bottom] = extents;
  // The request names the outer rectangle; the client area is what is left
  // inside the frame.
  ClientPlacement request;
  if (width) request.width = static_cast<uint32_t>(std::max(kMinimumClientSize, int64_t{*width} - left - right));
  if (height) request.height = static_cast<uint32_t>(std::max(kMinimumClientSize, int64_t{*height} - top - bottom));
  // The window manager reads the position by the window's gravity: one that
  // asks for static gravity (Chromium with the system's title bar) has its
  // client, not its frame, put at the position named.
  const auto [shift_x, shift_y] = gravity_shift(read_window_gravity(c, *window), extents);
  request.x = shifted(x, shift_x);
  request.y = shifted(y, shift_y);
  const auto before = read_window_outer_rect(c, root, *window);
  const bool changes = before && ((x && *x != before->x) || (y && *y != before->y) ||
                                  (request.width && int64_t{*request.width} + left + right != before->width) ||
                                  (request.height && int64_t{*request.height} + top + bottom != before->height));
  auto placed = configure_and_confirm(c, root, *window, request, changes, clock);
  if (!placed) return placed;

  // Window managers differ on the gravities that name a middle point: the
  // window moved by what it missed lands where asked.
  const int64_t missed_x = x ? int64_t{*x} - placed->x : 0;
  const int64_t missed_y = y ? int64_t{*y} - placed->y : 0;
  if (missed_x == 0 && missed_y == 0) return placed;
  ClientPlacement correction;
  correction.x = shifted(x, shift_x + missed_x);
  correction.y = shifted(y, shift_y + missed_y);
  return configure_and_confirm(c, root, *window, correction, true, clock);
}

}  // namespace ostrel
