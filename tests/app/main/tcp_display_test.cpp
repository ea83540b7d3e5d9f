// The application on a display served only over TCP, as an X server in a
// container or on another machine is reached through port 6000 + N, named
// ":N" as libxcb falls back to TCP: a "--run" macro types and clicks there.
#include <gtest/gtest.h>
#include <signal.h>

#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/window/app_harness.h"
#include "host/input/input_rig.h"
#include "support/tcp_only_xvfb.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RunOnATcpOnlyDisplay, TheMacroTypesAndClicks) {
  test::TempHome home;
  // No start-up self-test: the macro starts at once.
  fs::create_directories(home.data_folder());
  std::ofstream(home.data_folder() / "selftest.json") << "{}";
  std::string why;
  auto server = test::TcpOnlyXvfb::start(1280, 800, {}, &why);
  ASSERT_TRUE(server) << why;
  test::TestWindow::Options options;
  options.override_redirect = true;
  options.width = 400;
  options.height = 300;
  auto window = test::TestWindow::create(server->display(), options, &why);
  ASSERT_TRUE(window) << why;
  // The keys come to the test's window wherever the application's window
  // takes the focus.
  xcb_connection_t* c = window->connection();
  xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, window->id(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  ASSERT_NE(grab, nullptr);
  EXPECT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
  std::free(grab);

  test::TempDir dir;
  const fs::path macro = dir.path() / "tcp.d.js";
  std::ofstream(macro) << "osr.desktop.keyboard.type('hi');\n"
                          "osr.desktop.mouse.click(5, 6);\n"
                          "osr.log('typed');\n";
  // The application's window stands clear of the test's.
  test::AppProcess app({"--run", macro.string()}, {{"DISPLAY", server->display()}, {"OSR_APP_WINDOW", "800,400"}});
  ASSERT_TRUE(app.started());
  const fs::path log = home.data_folder() / "log.txt";
  EXPECT_TRUE(test::poll_until([&] { return test::log_has_line(log, "[echo] [tcp.d.js] typed"); }, 60s))
      << app.stderr_text();
  EXPECT_TRUE(window->wait_input_events(7, 10000));
  EXPECT_EQ(test::input_trace(window->input_events()), "+h -h +i -i M(5,6) B+1 B-1");
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
}

}  // namespace
}  // namespace ostrel
