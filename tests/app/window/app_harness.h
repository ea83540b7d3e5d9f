#pragma once
// Drives the real ostrel-app in application mode: a child process on a test's
// own X server, its window found through xcb, its pixels read back, its log
// read from the data folder. Header-only, shared by the app tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image/rgb_image.h"
#include "ocr/read_text.h"
#include "support/process_state.h"
#include "support/xvfb.h"

extern char** environ;

namespace ostrel::test {

using namespace std::chrono_literals;

inline constexpr const char* kAppTitle = "Ostrel for Desktop 2.1.41";

// Polls `done` every 20 ms until it holds or `timeout` passes. Slower than
// support/wait.h's wait_until, as its checks here read the screen or a log.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// One ostrel-app process. It inherits this process's environment (so a
// TempHome applies) with `env` applied on top (a value of nullopt removes the
// variable). Killed by its pid when the object goes.
class AppProcess {
 public:
  using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Where the program's standard streams go: input from /dev/null and output
  // into files the test reads, or a terminal of its own (below).
  enum class Streams { files, terminal };

  // `program` replaces ostrel-app where a test runs a copy of the program.
  // With Streams::terminal it starts as a terminal window starts a program:
  // it leads a session of its own, whose controlling terminal is a new
  // pseudo-terminal, and its standard input, output and error are that
  // terminal; close_terminal() then does what closing the window does.
  AppProcess(const std::vector<std::string>& args, const EnvChanges& env, const std::string& program = OSTREL_APP_PATH,
             Streams streams = Streams::files) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& change : env) replaced = replaced || change.first == name;
      if (!replaced) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (streams == Streams::terminal) {
      terminal_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      const char* terminal = terminal_fd_ >= 0 && ::grantpt(terminal_fd_) == 0 && ::unlockpt(terminal_fd_) == 0
                                 ? ::ptsname(terminal_fd_)
                                 : nullptr;
      if (terminal == nullptr) return;
      // The session's leader opening a terminal makes it the session's
      // controlling terminal.
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
      posix_spawn_file_actions_addopen(&actions, 0, terminal, O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&actions, 0, 1);
      posix_spawn_file_actions_adddup2(&actions, 0, 2);
    } else {
      out_fd_ = ::memfd_create("ostrel-app-out", MFD_CLOEXEC);
      err_fd_ = ::memfd_create("ostrel-app-err", MFD_CLOEXEC);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, out_fd_, 1);
      posix_spawn_file_actions_adddup2(&actions, err_fd_, 2);
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~AppProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    close_terminal();
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status (128 + signal when killed by one), or none while it runs
  // after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    poll_until([&] { return poll_exit(); }, timeout);
    return status_;
  }

  // Waits until the program has ended: its main thread has exited, or the
  // whole process has. The kernel then frees the process on the thread that
  // exits last and at that thread's priority (the GL driver's shader-cache
  // thread runs at nice 19), which on a busy machine can take seconds: a test
  // of how long the program takes to end times this. False after `timeout`.
  bool wait_ended(std::chrono::milliseconds timeout) {
    return poll_until([&] { return status_.has_value() || (pid_ > 0 && process_ended(pid_)); }, timeout);
  }

  bool running() { return !poll_exit(); }

  void kill_now() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = 128 + SIGKILL;
  }

  // Empty for a program on a terminal.
  std::string stdout_text() const { return read_all(out_fd_); }
  std::string stderr_text() const { return read_all(err_fd_); }

  // Closes the master side of the program's terminal: the terminal hangs up.
  void close_terminal() {
    if (terminal_fd_ >= 0) ::close(terminal_fd_);
    terminal_fd_ = -1;
  }

 private:
  bool poll_exit() {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  static std::string read_all(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, offset);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int terminal_fd_ = -1;  // the terminal's master side
  std::optional<int> status_;
};

// The lines of a text file; empty when it cannot be read.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text after "HH:MM:SS.mmm " of a log.txt record.
inline std::string without_time(const std::string& line) { return line.size() > 13 ? line.substr(13) : line; }

inline bool log_has_line(const std::filesystem::path& log, const std::string& text) {
  for (const auto& line : read_lines(log)) {
    if (without_time(line) == text) return true;
  }
  return false;
}

// Polls `done` until it holds, for as long as the program keeps writing to
// `log`: false once `quiet` has passed without a new line. For waits on
// work whose steps each log (the self-test's phases), whose whole length on
// a busy machine no fixed limit can foresee.
inline bool poll_until_log_stands_still(const std::function<bool()>& done, const std::filesystem::path& log,
                                        std::chrono::milliseconds quiet) {
  size_t lines = 0;
  auto last_change = std::chrono::steady_clock::now();
  return poll_until(
      [&] {
        if (done()) return true;
        const size_t now_lines = read_lines(log).size();
        if (now_lines != lines) {
          lines = now_lines;
          last_change = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - last_change > quiet;
      },
      std::chrono::hours(1)) &&
         done();
}

struct Rgb8 {
  int r = 0;
  int g = 0;
  int b = 0;
};

inline Rgb8 hex_rgb(uint32_t hex) {
  return Rgb8{static_cast<int>((hex >> 16) & 0xff), static_cast<int>((hex >> 8) & 0xff),
              static_cast<int>(hex & 0xff)};
}

inline bool near(Rgb8 a, Rgb8 b, int tolerance = 2) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::string describe(Rgb8 c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", c.r, c.g, c.b);
  return text;
}

// Pixels of one drawable, read with GetImage (24-bit TrueColor servers).
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // tight RGBA, alpha 255

  Rgb8 at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 4;
    return Rgb8{rgba[i], rgba[i + 1], rgba[i + 2]};
  }
};

// What the OCR reads in [left, right) x [top, bottom) of a shot, its lines
// joined by newlines; "<error>" and the reading error's text when it fails.
// Needs OCR models (test::TestOcrModels).
inline std::string shot_text(const Shot& shot, int left, int top, int right, int bottom) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, shot.width);
  bottom = std::min(bottom, shot.height);
  if (right <= left || bottom <= top) return "";
  RgbImage image(static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top));
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const Rgb8 c = shot.at(x, y);
      uint8_t* px = image.at(static_cast<uint32_t>(x - left), static_cast<uint32_t>(y - top));
      px[0] = static_cast<uint8_t>(c.r);
      px[1] = static_cast<uint8_t>(c.g);
      px[2] = static_cast<uint8_t>(c.b);
    }
  }
  auto lines = read_text(image);
  if (!lines) return "<error> " + lines.error().text();
  std::string text;
  for (const auto& line : *lines) text += (text.empty() ? "" : "\n") + line.text;
  return text;
}

struct WindowGeometry {
  int x = 0;  // content area in root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
};

// A connection of the test's own to its X server.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    conn_ = test::connect_display(display);
    if (!xcb_connection_has_error(conn_)) screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~XClient() { xcb_disconnect(conn_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return screen_ != nullptr; }
  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const char* name) {
    auto* reply =
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  // The raw bytes of a property (any type); empty when absent.
  std::string property(xcb_window_t window, xcb_atom_t property, uint32_t max_words = 1 << 16) {
    auto* reply =
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, property, XCB_ATOM_ANY, 0, max_words), nullptr);
    std::string bytes;
    if (reply != nullptr) {
      bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return bytes;
  }

  std::vector<uint32_t> cardinals(xcb_window_t window, const char* name) {
    std::string bytes = property(window, atom(name));
    std::vector<uint32_t> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }

  std::string title(xcb_window_t window) {
    std::string name = property(window, atom("_NET_WM_NAME"));
    return name.empty() ? property(window, xcb_atom_t{XCB_ATOM_WM_NAME}) : name;
  }

  std::vector<xcb_window_t> children(xcb_window_t window) {
    auto* reply = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr);
    std::vector<xcb_window_t> out;
    if (reply != nullptr) {
      xcb_window_t* c = xcb_query_tree_children(reply);
      out.assign(c, c + xcb_query_tree_children_length(reply));
    }
    std::free(reply);
    return out;
  }

  // Every window below the root (any depth) with this title.
  std::vector<xcb_window_t> windows_titled(const std::string& wanted) {
    std::vector<xcb_window_t> found;
    std::vector<xcb_window_t> todo = {root()};
    while (!todo.empty()) {
      xcb_window_t w = todo.back();
      todo.pop_back();
      if (w != root() && title(w) == wanted) found.push_back(w);
      for (xcb_window_t c : children(w)) todo.push_back(c);
    }
    return found;
  }

  std::optional<xcb_window_t> wait_for_window(const std::string& wanted, std::chrono::milliseconds timeout) {
    std::optional<xcb_window_t> window;
    poll_until(
        [&] {
          auto found = windows_titled(wanted);
          if (found.empty() || !viewable(found.front())) return false;
          window = found.front();
          return true;
        },
        timeout);
    return window;
  }

  // Asks the window to close, as a window manager's close button does.
  void ask_to_close(xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    sync();
  }

  bool viewable(xcb_window_t window) {
    auto* reply = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr);
    bool v = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return v;
  }

  std::optional<WindowGeometry> geometry(xcb_window_t window) {
    auto* geo = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr);
    auto* pos = xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window, root(), 0, 0), nullptr);
    std::optional<WindowGeometry> out;
    if (geo != nullptr && pos != nullptr) out = WindowGeometry{pos->dst_x, pos->dst_y, geo->width, geo->height};
    std::free(geo);
    std::free(pos);
    return out;
  }

  // _NET_FRAME_EXTENTS: left, right, top, bottom (zeros without a window manager).
  std::array<int, 4> frame_extents(xcb_window_t window) {
    auto v = cardinals(window, "_NET_FRAME_EXTENTS");
    if (v.size() < 4) return {0, 0, 0, 0};
    return {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
  }

  // The window's outer rectangle (frame included) in root coordinates.
  std::optional<WindowGeometry> outer_geometry(xcb_window_t window) {
    auto g = geometry(window);
    if (!g) return std::nullopt;
    auto [left, right, top, bottom] = frame_extents(window);
    return WindowGeometry{g->x - left, g->y - top, g->width + left + right, g->height + top + bottom};
  }

  Shot capture(xcb_drawable_t drawable, int x, int y, int width, int height) {
    Shot shot;
    auto* reply = xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0xffffffffu),
        nullptr);
    if (reply == nullptr) return shot;
    const uint8_t* data = xcb_get_image_data(reply);
    const size_t length = static_cast<size_t>(xcb_get_image_data_length(reply));
    if (length >= static_cast<size_t>(width) * height * 4) {
      shot.width = width;
      shot.height = height;
      shot.rgba.resize(static_cast<size_t>(width) * height * 4);
      for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        shot.rgba[i * 4] = data[i * 4 + 2];  // BGRX on little-endian TrueColor
        shot.rgba[i * 4 + 1] = data[i * 4 + 1];
        shot.rgba[i * 4 + 2] = data[i * 4];
        shot.rgba[i * 4 + 3] = 255;
      }
    }
    std::free(reply);
    return shot;
  }

  void flush() { xcb_flush(conn_); }

  // Waits until the server has handled every request sent so far (a request
  // still unread when the connection closes may be dropped).
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace ostrel::test
