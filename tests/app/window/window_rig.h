#pragma once
// Drives the real window in this process on a private X server. The window
// object is built as the program builds it (look, shared state, the macro
// list) but without the link threads; run_window runs on the test's thread
// and the test's steps run beside it, clicking and typing through xdotool,
// reading the pixels back and asking the GUI thread for the window's state.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/window/app_harness.h"
#include "common/file_io.h"
#include "config/macro_folder.h"
#include "png/png_codec.h"
#include "config/settings.h"
#include "main/application.h"
#include "shared/shared_state.h"
#include "support/recording_opener.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb.h"
#include "window/app_window.h"
#include "window/theme.h"
#include "window/window_runner.h"

namespace ostrel::test {

// The whole file, or "<unreadable>".
inline std::string file_text(const std::filesystem::path& path) {
  auto text = read_file_string(path);
  return text ? *text : std::string("<unreadable>");
}

// Writes a macro file into the macro folder, creating its folders.
inline void write_macro(const std::string& name, const std::string& text) {
  const std::filesystem::path path = macro_path(name);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

inline constexpr int kWindowWidth = 460;
inline constexpr int kWindowHeight = 740;

// A rectangle of window pixels, right and bottom excluded.
struct Box {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
  bool empty() const { return right <= left || bottom <= top; }
};

inline Box clipped(const Shot& shot, Box b) {
  b.left = std::max(0, b.left);
  b.top = std::max(0, b.top);
  b.right = std::min(shot.width, b.right);
  b.bottom = std::min(shot.height, b.bottom);
  return b;
}

// The pixels of `region` near `colour`.
inline int count_near(const Shot& shot, Box region, Rgb8 colour, int tolerance = 6) {
  region = clipped(shot, region);
  int n = 0;
  for (int y = region.top; y < region.bottom; ++y) {
    for (int x = region.left; x < region.right; ++x) n += near(shot.at(x, y), colour, tolerance) ? 1 : 0;
  }
  return n;
}

// The smallest box around the pixels of `region` near `colour`; empty when none.
inline Box bounding_box(const Shot& shot, Box region, Rgb8 colour, int tolerance = 6) {
  region = clipped(shot, region);
  Box b{region.right, region.bottom, region.left, region.top};
  for (int y = region.top; y < region.bottom; ++y) {
    for (int x = region.left; x < region.right; ++x) {
      if (!near(shot.at(x, y), colour, tolerance)) continue;
      b.left = std::min(b.left, x);
      b.top = std::min(b.top, y);
      b.right = std::max(b.right, x + 1);
      b.bottom = std::max(b.bottom, y + 1);
    }
  }
  return b;
}

// Runs of rows of `region` that hold pixels near `colour`, each with the
// horizontal extent of those pixels; rows less than `gap` apart join a band.
inline std::vector<Box> colour_bands(const Shot& shot, Box region, Rgb8 colour, int tolerance = 6, int gap = 3) {
  region = clipped(shot, region);
  std::vector<Box> bands;
  int last_row = -1000;
  for (int y = region.top; y < region.bottom; ++y) {
    int left = region.right, right = region.left;
    for (int x = region.left; x < region.right; ++x) {
      if (!near(shot.at(x, y), colour, tolerance)) continue;
      left = std::min(left, x);
      right = std::max(right, x + 1);
    }
    if (right <= left) continue;
    if (y - last_row > gap || bands.empty()) {
      bands.push_back(Box{left, y, right, y + 1});
    } else {
      Box& b = bands.back();
      b.left = std::min(b.left, left);
      b.right = std::max(b.right, right);
      b.bottom = y + 1;
    }
    last_row = y;
  }
  return bands;
}

// Runs of columns of `region` that hold pixels near `colour`; columns less
// than `gap` apart join a run.
inline std::vector<Box> colour_columns(const Shot& shot, Box region, Rgb8 colour, int tolerance = 6, int gap = 3) {
  region = clipped(shot, region);
  std::vector<Box> runs;
  int last_column = -1000;
  for (int x = region.left; x < region.right; ++x) {
    int top = region.bottom, bottom = region.top;
    for (int y = region.top; y < region.bottom; ++y) {
      if (!near(shot.at(x, y), colour, tolerance)) continue;
      top = std::min(top, y);
      bottom = std::max(bottom, y + 1);
    }
    if (bottom <= top) continue;
    if (x - last_column > gap || runs.empty()) {
      runs.push_back(Box{x, top, x + 1, bottom});
    } else {
      Box& r = runs.back();
      r.right = x + 1;
      r.top = std::min(r.top, top);
      r.bottom = std::max(r.bottom, bottom);
    }
    last_column = x;
  }
  return runs;
}

// Where the window's fixed parts are in a shot (window pixels).
struct WindowLayout {
  int tab_bar_top = -1;
  int tab_bar_bottom = -1;
  int card_top = -1;     // the central card's white
  int card_bottom = -1;
  int run_line_top = -1;  // the run line card's outline
  int run_line_bottom = -1;
  int width = kWindowWidth;
  bool found() const { return tab_bar_top >= 0 && card_top >= 0 && card_bottom > card_top && run_line_top >= 0; }
  // The centre of tab `i` (0 Files ... 3 Settings): four tabs (width - 24 - 6
  // - 6) / 4 wide, 2 apart, from x = 15.
  int tab_x(int i) const { return 15 + i * ((width - 36) / 4 + 2) + (width - 36) / 8; }
  int tab_y() const { return (tab_bar_top + tab_bar_bottom) / 2; }
  Box card() const { return Box{12, card_top, width - 12, card_bottom}; }
  Box run_line() const { return Box{12, run_line_top, width - 12, run_line_bottom + 1}; }
};

inline WindowLayout find_layout(const Shot& shot) {
  WindowLayout l;
  if (shot.width < 100) return l;
  l.width = shot.width;
  const Rgb8 bar = hex_rgb(0xD6E2F1), white = hex_rgb(0xFFFFFF), outline = hex_rgb(0xD9E5F2);
  // Between the second and third tab only the bar's own fill shows.
  const int gap = shot.width / 2;
  int y = 0;
  while (y < shot.height && !near(shot.at(gap, y), bar)) ++y;
  if (y == shot.height) return l;
  l.tab_bar_top = y;
  while (y < shot.height && near(shot.at(gap, y), bar)) ++y;
  l.tab_bar_bottom = y - 1;
  while (y < shot.height && !near(shot.at(40, y), white, 1)) ++y;
  l.card_top = y;
  // Down the card's left margin to where its white ends.
  int bottom = l.card_top + 20;
  while (bottom < shot.height && near(shot.at(18, bottom), white, 1)) ++bottom;
  l.card_bottom = bottom;
  // Up the run line card's outline, between its dot and its text.
  int r = shot.height - 1;
  while (r > l.card_bottom && !near(shot.at(35, r), outline, 10)) --r;
  l.run_line_bottom = r;
  --r;
  while (r > l.card_bottom && near(shot.at(35, r), outline, 10)) --r;
  while (r > l.card_bottom && !near(shot.at(35, r), outline, 10)) --r;
  if (r > l.card_bottom) l.run_line_top = r;
  return l;
}

// Whether the run line card shows these fill, dot and text colours.
inline bool run_line_shows(const Shot& shot, uint32_t fill, uint32_t dot, uint32_t text) {
  const WindowLayout l = find_layout(shot);
  if (!l.found()) return false;
  const Box card = l.run_line();
  const Box dot_area{card.left + 8, card.top + 2, card.left + 22, card.bottom - 2};
  const Box text_area{card.left + 24, card.top + 2, card.left + 300, card.bottom - 2};
  return near(shot.at(card.left + 4, card.cy()), hex_rgb(fill), 3) && count_near(shot, dot_area, hex_rgb(dot), 12) >= 6 &&
         count_near(shot, text_area, hex_rgb(text), 12) >= 10;
}

// OSTREL_DOCS_DIR=folder keeps pictures of the window under these names
// (for the README, or to look at).
inline void keep_picture(const Shot& shot, const std::string& name) {
  const char* dir = std::getenv("OSTREL_DOCS_DIR");
  if (dir == nullptr) return;
  auto png = encode_png(shot.rgba, shot.width, shot.height, PixelLayout::Rgba, dpi_to_pixels_per_metre(96));
  ASSERT_TRUE(png);
  std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// Runs `command` through the shell with DISPLAY set; its standard output.
inline std::string shell_output(const std::string& display, const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(("DISPLAY=" + display + " " + command).c_str(), "r");
  if (pipe == nullptr) return text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  ::pclose(pipe);
  return text;
}

// What the GUI thread runs for the test after a frame.
class GuiCalls {
 public:
  void push(std::function<void(AppWindow&)> call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }
  // Runs and removes the queued calls; answers whether there were any.
  bool run(AppWindow& app) {
    std::deque<std::function<void(AppWindow&)>> calls;
    {
      std::lock_guard guard(mutex_);
      calls.swap(calls_);
    }
    for (auto& call : calls) call(app);
    return !calls.empty();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void(AppWindow&)>> calls_;
};

// The window object and the calls the test queues for it.
class DrivenApp : public WindowApp {
 public:
  DrivenApp(std::unique_ptr<AppWindow> app, std::shared_ptr<GuiCalls> calls,
            const std::atomic<std::chrono::milliseconds::rep>& frame_ms)
      : app_(std::move(app)), calls_(std::move(calls)), frame_ms_(frame_ms) {}
  void update(FrameContext& frame) override {
    app_->update(frame);
    // The test's calls run once the window has handled the input sent so
    // far; a call may change what the window shows: draw that at once.
    if (!frame.input_pending() && calls_->run(*app_)) frame.request_repaint();
    // Frames as slow as on a loaded machine.
    if (const auto ms = frame_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  bool close_requested() override { return app_->close_requested(); }

 private:
  std::unique_ptr<AppWindow> app_;
  std::shared_ptr<GuiCalls> calls_;
  const std::atomic<std::chrono::milliseconds::rep>& frame_ms_;
};

class WindowDriver {
 public:
  WindowDriver(std::string display, std::shared_ptr<SharedState> shared, std::shared_ptr<GuiCalls> calls)
      : display_(std::move(display)), x_(display_), shared_(std::move(shared)), calls_(std::move(calls)) {}

  bool find_window() {
    auto found = x_.wait_for_window(kAppTitle, std::chrono::seconds(30));
    if (found) window_ = *found;
    return found.has_value();
  }
  XClient& x() { return x_; }
  xcb_window_t window() const { return window_; }
  const std::string& display() const { return display_; }
  SharedState& shared() { return *shared_; }

  // Runs `fn` on the GUI thread after the next frame that leaves no input
  // waiting, and answers its result.
  template <class F>
  auto gui(F fn) -> decltype(fn(std::declval<AppWindow&>())) {
    using R = decltype(fn(std::declval<AppWindow&>()));
    auto task = std::make_shared<std::packaged_task<R(AppWindow&)>>(std::move(fn));
    std::future<R> result = task->get_future();
    calls_->push([task](AppWindow& app) { (*task)(app); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (auto handle = shared_->gui_context.copy()) handle->request_repaint();
      if (result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the window drew no frame in 30 s");
    }
    return result.get();
  }

  // Waits until the window has drawn `n` more frames, the input sent so far
  // handled.
  void frames(int n) {
    for (int i = 0; i < n; ++i) gui([](AppWindow&) { return 0; });
  }

  uint8_t tab() {
    return gui([](AppWindow& app) { return app.selected_tab; });
  }

  Shot shot() { return x_.capture(window_, 0, 0, width_, height_); }
  int width() const { return width_; }
  int height() const { return height_; }

  // Gives the window another inner size (pixels, one per point here) and
  // waits until it has drawn a frame at that size.
  void resize(int width, int height) {
    xdotool("windowsize --sync " + std::to_string(window_) + " " + std::to_string(width) + " " +
            std::to_string(height));
    width_ = width;
    height_ = height;
    EXPECT_TRUE(poll_until(
        [&] {
          auto g = x_.geometry(window_);
          return g && g->width == width && g->height == height;
        },
        std::chrono::seconds(10)));
    frames(2);
  }

  // Takes shots until `done` holds for one (up to `timeout`); answers that shot.
  std::optional<Shot> wait_shot(const std::function<bool(const Shot&)>& done,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<Shot> good;
    poll_until(
        [&] {
          Shot s = shot();
          if (s.width != width_ || !done(s)) return false;
          good = std::move(s);
          return true;
        },
        timeout);
    return good;
  }

  // Mouse clicks at window pixels (button 1 left, 3 right). The window reads
  // the pointer's position when it draws a frame, so the pointer stays until
  // the frames of the press and of the release are drawn.
  void click(int x, int y, int button = 1, int repeat = 1, int delay_ms = 100) {
    xdotool(move_command(x, y) + "click --repeat " + std::to_string(repeat) + " --delay " +
            std::to_string(delay_ms) + " " + std::to_string(button));
    frames(2);
  }
  void move(int x, int y) {
    if (const std::string command = move_command(x, y); !command.empty()) xdotool(command);
  }
  // xdotool's "mousemove --sync" waits for the pointer to move, and when it
  // already stands there it gives up only after many seconds: no move then.
  std::string move_command(int x, int y) {
    xcb_query_pointer_reply_t* at = xcb_query_pointer_reply(x_.conn(), xcb_query_pointer(x_.conn(), window_), nullptr);
    const bool there = at != nullptr && at->same_screen && at->win_x == x && at->win_y == y;
    std::free(at);
    if (there) return {};
    return "mousemove --window " + std::to_string(window_) + " --sync " + std::to_string(x) + " " + std::to_string(y) +
           " ";
  }
  // The pointer over the header, where it covers nothing and shows no hover text.
  void park() {
    move(300, 12);
    frames(2);
  }
  // Presses and releases keys. Not held over frames: on a slow machine the X
  // server's key repeat would start, and a chord's key repeated after its
  // modifier's release would type it.
  void key(const std::string& keys) {
    xdotool("key " + keys);
    frames(2);
  }
  void type(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    xdotool("type --delay 20 " + quoted + "'");
    frames(1);
  }

 private:
  void xdotool(const std::string& args) {
    EXPECT_EQ(run_with_display(display_, "xdotool " + args), 0) << args;
  }

  std::string display_;
  XClient x_;
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<GuiCalls> calls_;
  xcb_window_t window_ = 0;
  int width_ = kWindowWidth;
  int height_ = kWindowHeight;
};

// A private home, a 1920 x 1080 screen with openbox (or, not `managed`,
// without a window manager), and the shared state.
class WindowRig {
 public:
  explicit WindowRig(bool managed = true) {
    std::string why;
    xvfb_ = XvfbServer::start(1920, 1080, 24, {}, &why);
    EXPECT_TRUE(xvfb_) << why;
    if (xvfb_) {
      if (managed) {
        wm_ = WindowManager::start(xvfb_->display(), &why);
        EXPECT_TRUE(wm_) << why;
      }
      ok_ = !managed || wm_ != nullptr;
      env_.set("DISPLAY", xvfb_->display());
    }
    env_.set("XDG_SESSION_TYPE", "x11");
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("OSR_APP_WINDOW");
  }

  bool ok() const { return ok_; }
  TempHome& home() { return home_; }
  ScopedEnv& env() { return env_; }
  std::shared_ptr<SharedState> shared() { return shared_; }

  // Each frame takes at least this long, as on a loaded machine; from any
  // thread, also while the window runs (0 for frames at full speed again).
  void slow_frames(std::chrono::milliseconds frame_time) { frame_ms_ = frame_time.count(); }

  // Opens the window (after `setup` has seen the new window object), runs
  // `steps` beside it and closes it the way a user does, the edits left in
  // the editor given up first, so that no discard question holds the window
  // open.
  void run(const std::function<void(AppWindow&)>& setup, const std::function<void(WindowDriver&)>& steps) {
    auto calls = std::make_shared<GuiCalls>();
    AppCreator create = [&](CreationContext& context) -> std::unique_ptr<WindowApp> {
      auto app = std::make_unique<AppWindow>();
      app->shared = shared_;
      app->fonts = apply_look(context.pixels_per_point, context.fonts_built);
      shared_->gui_context.replace(context.gui_handle);
      scan_macro_folder(app->macros, app->last_scan);
      if (setup) setup(*app);
      return std::make_unique<DrivenApp>(std::move(app), calls, frame_ms_);
    };
    std::thread driver([&] {
      // The window opens its connection meanwhile; the driver's own connect
      // takes the lock of X connections (test::connect_display).
      auto d = std::make_unique<WindowDriver>(xvfb_->display(), shared_, calls);
      if (!d->find_window()) {
        ADD_FAILURE() << "the window did not appear";
        return;
      }
      steps(*d);
      shared_->editor_state.lock()->dirty = false;
      d->x().ask_to_close(d->window());
    });
    Status result = run_window(app_window_options(), create);
    driver.join();
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
  }

 private:
  TempHome home_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<WindowManager> wm_;
  bool ok_ = false;
  ScopedEnv env_;
  std::atomic<std::chrono::milliseconds::rep> frame_ms_{0};
  std::shared_ptr<SharedState> shared_ =
      std::make_shared<SharedState>(default_settings(), LogFile::open_append(data_dir() / "log.txt"));
};

// Log texts, oldest first.
inline std::vector<std::string> log_texts(SharedState& shared) {
  std::vector<std::string> texts;
  for (const auto& entry : shared.log_entries.copy()) texts.push_back(entry.text);
  return texts;
}

inline bool has_log_text(SharedState& shared, const std::string& text) {
  for (const auto& t : log_texts(shared)) {
    if (t == text) return true;
  }
  return false;
}

inline bool has_log_prefix(SharedState& shared, const std::string& prefix) {
  for (const auto& t : log_texts(shared)) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace ostrel::test
