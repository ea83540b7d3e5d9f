#include "input/browsers.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/text.h"

namespace ostrel {
namespace {

struct BrowserName {
  std::string_view exe;
  std::string_view family;
};

constexpr std::array kBrowserNames = {
    BrowserName{"chrome", "chrome"},
    BrowserName{"google-chrome", "chrome"},
    BrowserName{"google-chrome-beta", "chrome"},
    BrowserName{"google-chrome-stable", "chrome"},
    BrowserName{"google-chrome-unstable", "chrome"},
    BrowserName{"chromium", "chromium"},
    BrowserName{"chromium-browser", "chromium"},
    BrowserName{"msedge", "edge"},
    BrowserName{"microsoft-edge", "edge"},
    BrowserName{"firefox", "firefox"},
    BrowserName{"firefox-bin", "firefox"},
    BrowserName{"firefox-esr", "firefox"},
    BrowserName{"brave", "brave"},
    BrowserName{"brave-browser", "brave"},
    BrowserName{"opera", "opera"},
    BrowserName{"vivaldi", "vivaldi"},
    BrowserName{"vivaldi-bin", "vivaldi"},
};

// Substrings of WM_CLASS that mark a browser window, in the order looked for.
constexpr std::array<std::string_view, 6> kWindowClassNames = {"chrome", "chromium", "firefox",
                                                               "microsoft-edge", "brave", "navigator"};

constexpr auto kPidCacheLife = std::chrono::seconds(2);
constexpr int kFocusedWindowHops = 16;

struct PidCache {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> filled;
  std::vector<uint32_t> pids;
};

PidCache& browser_pid_cache() {
  static auto* cache = new PidCache();
  return *cache;
}

std::optional<uint32_t> parse_pid(std::string_view name) {
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return pid;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::vector<uint32_t> cached_browser_pids() {
  auto& cache = browser_pid_cache();
  std::lock_guard lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!cache.filled || now - *cache.filled >= kPidCacheLife) {
    cache.pids.clear();
    for (const auto& p : scan_browser_processes()) cache.pids.push_back(p.pid);
    cache.filled = now;
  }
  return cache.pids;
}

bool is_viewable(xcb_connection_t* conn, xcb_window_t window) {
  XcbPtr<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
  return attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Steps 1, 2 and 4 of the choice, with the stacking list as step 3 when asked for.
std::optional<xcb_window_t> choose_browser_window(xcb_connection_t* conn, xcb_window_t root, bool use_stacking) {
  if (auto active = get_active_window(conn, root); active && is_browser_window(conn, *active)) return active;
  if (auto focused = focused_browser_window(conn, root)) return focused;
  if (use_stacking) {
    if (auto atom = recv_intern_atom(conn, intern_atom(conn, "_NET_CLIENT_LIST_STACKING"))) {
      auto reply = recv_get_property(conn, send_get_property(conn, root, *atom, XCB_ATOM_WINDOW, 1024));
      if (reply && reply->format == 32) {
        auto windows = parse_cardinal_list(property_bytes(*reply));
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
          if (is_browser_window(conn, *it)) return *it;
        }
      }
    }
  }
  return first_browser_in_tree(conn, root);
}

}  // namespace

std::optional<std::string_view> browser_family(std::string_view lower_exe_name) {
  for (const auto& b : kBrowserNames) {
    if (b.exe == lower_exe_name) return b.family;
  }
  return std::nullopt;
}

std::vector<BrowserProcess> scan_browser_processes() {
  std::vector<BrowserProcess> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    const std::string base = "/proc/" + std::to_string(*pid);
    auto target = read_link(base + "/exe");
    if (!target) continue;
    std::string exe_path = to_utf8_lossy(*target);
    size_t slash = exe_path.rfind('/');
    std::string exe_name = slash == std::string::npos ? exe_path : exe_path.substr(slash + 1);
    if (!browser_family(ascii_lower(exe_name))) continue;
    auto cmdline = read_whole_file(base + "/cmdline");
    if (!cmdline) continue;
    std::vector<std::string> args;
    size_t start = 0;
    while (start <= cmdline->size()) {
      size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      if (end > start) args.push_back(to_utf8_lossy(std::string_view(*cmdline).substr(start, end - start)));
      start = end + 1;
    }
    auto is_type = [](const std::string& a) { return a.starts_with("--type="); };
    if (std::any_of(args.begin(), args.end(), is_type)) continue;
    BrowserProcess p;
    for (const auto& a : args) {
      if (a.starts_with("--user-data-dir=")) {
        p.user_data_dir = a.substr(std::string_view("--user-data-dir=").size());
        break;
      }
    }
    p.exe_name = std::move(exe_name);
    p.exe_path = std::move(exe_path);
    p.pid = *pid;
    found.push_back(std::move(p));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return found;
}

bool is_browser_window(xcb_connection_t* conn, xcb_window_t window) {
  if (auto reply = recv_get_property(conn, send_get_property(conn, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 64))) {
    std::string text = ascii_lower(to_utf8_lossy(property_bytes(*reply)));
    for (auto name : kWindowClassNames) {
      if (text.find(name) != std::string::npos) return true;
    }
  }
  auto atom = recv_intern_atom(conn, intern_atom(conn, "_NET_WM_PID"));
  if (!atom) return false;
  auto reply = recv_get_property(conn, send_get_property(conn, window, *atom, XCB_ATOM_CARDINAL, 1));
  if (!reply || reply->format != 32) return false;
  auto values = parse_cardinal_list(property_bytes(*reply));
  if (values.empty()) return false;
  const uint32_t pid = values[0];
  if (pid == static_cast<uint32_t>(::getppid())) return true;
  auto pids = cached_browser_pids();
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::optional<xcb_window_t> focused_browser_window(xcb_connection_t* conn, xcb_window_t root) {
  XcbPtr<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  if (!focus) return std::nullopt;
  xcb_window_t window = focus->focus;
  for (int i = 0; i < kFocusedWindowHops; ++i) {
    // PointerRoot (1) names no window; the server refuses it like any other non-window.
    if (window == XCB_NONE || window == root) return std::nullopt;
    if (is_browser_window(conn, window)) return window;
    auto tree = recv_query_tree(conn, send_query_tree(conn, window));
    if (!tree) return std::nullopt;
    window = tree->parent;
  }
  return std::nullopt;
}

std::optional<xcb_window_t> first_browser_in_tree(xcb_connection_t* conn, xcb_window_t root) {
  auto tree = recv_query_tree(conn, send_query_tree(conn, root));
  if (!tree) return std::nullopt;
  std::optional<xcb_window_t> best;
  uint64_t best_area = 0;
  for (xcb_window_t child : tree->children) {
    if (!is_browser_window(conn, child) || !is_viewable(conn, child)) continue;
    auto geometry = recv_get_geometry(conn, send_get_geometry(conn, child));
    if (!geometry) continue;
    uint64_t area = uint64_t{geometry->width} * geometry->height;
    if (!best || area > best_area) {
      best = child;
      best_area = area;
    }
  }
  return best;
}

std::optional<xcb_window_t> find_browser_window(xcb_connection_t* conn, xcb_window_t root) {
  return choose_browser_window(conn, root, true);
}

std::optional<RectI32> active_browser_outer_rect() {
  auto conn = X11Connection::open();
  if (!conn) return std::nullopt;
  auto window = choose_browser_window(conn->get(), conn->root(), false);
  if (!window) return std::nullopt;
  return read_window_outer_rect(conn->get(), conn->root(), *window);
}

Json active_browser_rect_reply() {
  auto rect = active_browser_outer_rect();
  if (!rect) return nullptr;
  return Json{{"height", rect->height}, {"width", rect->width}, {"x", rect->x}, {"y", rect->y}};
}

}  // namespace ostrel
