// Display and browser methods through the real program over native messaging.
#include <gtest/gtest.h>

#include "support/private_display.h"
#include "fake_browser.h"
#include "support/native_client.h"
#include "support/temp_home.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

TEST(NativeHostDisplays, AnswersDisplayAndBrowserMethods) {
  test::PrivateDisplay display(1600, 900);
  ASSERT_TRUE(display.ok());
  // At 120 dpi the host reports scale 1.25, so the 1600x900 screen lists as 1280x720 while
  // physicalWidth stays 1600.
  display.set_dpi(120);
  test::TempDir dir;
  // Named vivaldi-bin with --user-data-dir=/tmp/v, this process must come back from
  // get_running_browsers as family vivaldi with userDataDir /tmp/v.
  test::FakeBrowser browser(dir.path(), "vivaldi-bin", {"--user-data-dir=/tmp/v"});
  test::TestWindow::Options o;
  o.x = 40;
  o.y = 30;
  o.width = 500;
  o.height = 400;
  // The window carries the fake browser's pid, and the outer rect asked for with id 2 must equal
  // its 40,30 500x400.
  o.pid = static_cast<uint32_t>(browser.pid());
  auto window = test::TestWindow::create(display.name(), o);
  ASSERT_TRUE(window);

  test::NativeHostClient host;  // inherits DISPLAY
  ASSERT_TRUE(host.started());
  auto list = host.call("get_display_list", Json::object(), 1);
  ASSERT_TRUE(list);
  const Json& d = (*list)["result"][0];
  EXPECT_EQ(d["width"], 1280);  // 1600 / 1.25
  EXPECT_EQ(d["height"], 720);
  EXPECT_EQ(d["physicalWidth"], 1600);
  EXPECT_EQ(d["scaleFactor"], 1.25);
  EXPECT_EQ(d["dpi"], 120.0);

  auto rect = host.call("get_active_browser_outer_rect", Json::object(), 2);
  ASSERT_TRUE(rect);
  EXPECT_EQ(to_compact_json(*rect), R"({"id":2,"result":{"height":400,"width":500,"x":40,"y":30}})");

  auto browsers = host.call("get_running_browsers", Json::object(), 3);
  ASSERT_TRUE(browsers);
  bool found = false;
  for (const auto& b : (*browsers)["result"]) {
    if (b["pid"] == browser.pid()) {
      found = true;
      EXPECT_EQ(b["family"], "vivaldi");
      EXPECT_EQ(b["userDataDir"], "/tmp/v");
    }
  }
  EXPECT_TRUE(found);

  // Only x, y and width are given, so the reply keeps height 400.
  auto moved = host.call("set_browser_window_rect", Json{{"x", 60}, {"y", 50}, {"width", 300}}, 4);
  ASSERT_TRUE(moved);
  EXPECT_EQ(to_compact_json(*moved), R"({"id":4,"result":{"height":400,"width":300,"x":60,"y":50}})");
  // The reply alone does not show the window changed, so this waits until the window sees width
  // 300.
  EXPECT_TRUE(window->wait_width(300)) << window->width();

  // With its input closed, the host must exit with status 0.
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel
