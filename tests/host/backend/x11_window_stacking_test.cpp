// How a window stands among the top-level windows of its X server: the
// windows above it that cover it, on a desktop that openbox manages (which
// puts frames around the windows) and on a bare server; and a server that
// stopped answering, which leaves it unknown within the limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "backend/x11_window_frame.h"
#include "support/scoped_env.h"
#include "support/wait.h"
#include "support/test_window.h"
#include "support/timing.h"
#include "support/wait.h"
#include "support/window_manager.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kAskLimit{5000};

// Whether `outer` holds the whole of the window's drawing area.
bool covers(const RectI32& outer, const test::TestWindow& window) {
  auto* at = xcb_translate_coordinates_reply(
      window.connection(),
      xcb_translate_coordinates(window.connection(), window.id(),
                                xcb_setup_roots_iterator(xcb_get_setup(window.connection())).data->root, 0, 0),
      nullptr);
  if (at == nullptr) return false;
  const int x = at->dst_x, y = at->dst_y;
  std::free(at);
  return outer.x <= x && outer.y <= y && outer.x + outer.width >= x + window.width() &&
         outer.y + outer.height >= y + window.height();
}

// A window of the test's own at (x, y), managed when a window manager runs.
std::unique_ptr<test::TestWindow> stacked_window(const std::string& display, int x, int y, int width, int height) {
  test::TestWindow::Options options;
  options.x = x;
  options.y = y;
  options.width = width;
  options.height = height;
  options.background = test::Rgb{200, 200, 200};
  options.title = "stacked";
  std::string why;
  auto window = test::TestWindow::create(display, options, &why);
  EXPECT_TRUE(window) << why;
  return window;
}

TEST(X11WindowStacking, TellsWhatCoversTheWindow) {
  for (const bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "openbox" : "no window manager");
    std::string why;
    auto xvfb = test::XvfbServer::start(800, 600, 24, {}, &why);
    ASSERT_TRUE(xvfb) << why;
    std::unique_ptr<test::WindowManager> wm;
    if (managed) {
      wm = test::WindowManager::start(xvfb->display(), &why);
      ASSERT_TRUE(wm) << why;
    }
    test::ScopedEnv env;
    env.set("DISPLAY", xvfb->display());
    auto window = stacked_window(xvfb->display(), 100, 100, 300, 200);
    ASSERT_TRUE(window);
    // Above it: one over its right half, and one elsewhere.
    auto over = stacked_window(xvfb->display(), 300, 150, 200, 100);
    auto beside = stacked_window(xvfb->display(), 600, 400, 100, 100);
    ASSERT_TRUE(over && beside);
    const auto asked_at = std::chrono::steady_clock::now();
    auto stacking = x11_window_stacking(window->id(), kAskLimit);
    const auto took = std::chrono::steady_clock::now() - asked_at;
    ASSERT_TRUE(stacking);
    std::cout << "[          ] asked in "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
    EXPECT_TRUE(stacking->viewable);
    // Its frame, when it has one.
    EXPECT_TRUE(covers(stacking->top_level, *window));
    ASSERT_EQ(stacking->above.size(), 1u) << "only the window that overlaps it";
    EXPECT_TRUE(covers(stacking->above[0], *over));

    // A window manager restacks and minimises when it gets to it, which on a
    // busy machine may be after xdotool has given up waiting.
    const auto stacking_becomes = [&](const std::function<bool(const WindowStacking&)>& wanted) {
      return test::wait_until(
          [&] {
            stacking = x11_window_stacking(window->id(), kAskLimit);
            return stacking && wanted(*stacking);
          },
          std::chrono::seconds(30));
    };

    // Raised above the others, nothing covers it.
    const std::string id = std::to_string(window->id());
    ASSERT_EQ(test::run_with_display(xvfb->display(), "xdotool windowraise " + id), 0);
    window->sync();
    EXPECT_TRUE(stacking_becomes([](const WindowStacking& s) { return s.viewable && s.above.empty(); }));

    // Minimised (unmapped without a window manager), it shows nowhere.
    (void)test::run_with_display(xvfb->display(),
                                 (managed ? "xdotool windowminimize --sync " : "xdotool windowunmap --sync ") + id);
    EXPECT_TRUE(stacking_becomes([](const WindowStacking& s) { return !s.viewable; }));

    // Gone, likewise.
    const xcb_window_t gone = window->id();
    window.reset();
    stacking = x11_window_stacking(gone, kAskLimit);
    ASSERT_TRUE(stacking);
    EXPECT_FALSE(stacking->viewable);
  }
}

TEST(X11WindowStacking, AServerThatStoppedAnsweringLeavesItUnknown) {
  std::string why;
  auto xvfb = test::XvfbServer::start(320, 240, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  test::ScopedEnv env;
  env.set("DISPLAY", xvfb->display());
  auto window = stacked_window(xvfb->display(), 10, 10, 100, 100);
  ASSERT_TRUE(window);
  ASSERT_TRUE(x11_window_stacking(window->id(), kAskLimit));

  ASSERT_EQ(::kill(xvfb->pid(), SIGSTOP), 0);
  int status = 0;
  ::waitpid(xvfb->pid(), &status, WUNTRACED);
  constexpr std::chrono::milliseconds kLimit{300};
  for (int ask = 0; ask < 8; ++ask) {
    const auto asked_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(x11_window_stacking(window->id(), kLimit));
    const auto took = std::chrono::steady_clock::now() - asked_at;
    EXPECT_LT(took, kLimit * 10 * test::kSanitizerSlowdown);
    if (ask == 0) {
      std::cout << "[          ] stopped server: unknown after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
  }
  ::kill(xvfb->pid(), SIGCONT);
  // Answered again once the questions left waiting have had theirs.
  EXPECT_TRUE(test::wait_until([&] { return x11_window_stacking(window->id(), kAskLimit).has_value(); }, 10s));
}

}  // namespace
}  // namespace ostrel
