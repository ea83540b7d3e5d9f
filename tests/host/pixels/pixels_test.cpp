// read_pixels and find_rectangle on a real X server, the permission methods
// under X11 and against a fake portal, and the input module's method names.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "capture/capture_cache.h"
#include "dispatch/host_dispatch.h"
#include "platform/wayland/portal.h"
#include "support/fake_portal.h"
#include "support/private_display.h"
#include "support/scoped_backend.h"
#include "support/temp_home.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

using test::PrivateDisplay;
using test::Rgb;
using test::TestWindow;

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kGreen{0, 255, 0};

// Same as a plain placed window, except the caller chooses the background colour.
std::unique_ptr<TestWindow> window_at(const PrivateDisplay& display, int x, int y, int w, int h, Rgb background) {
  std::string why;
  auto window = TestWindow::create_placed(display.name(), x, y, w, h, background, &why);
  EXPECT_TRUE(window) << why;
  return window;
}

// Takes doubles so that tests can pass fractional sizes and sizes beyond the integer range.
Json area(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// The window sits at 100, 100, so the red columns 0..49 are screen columns 100..149.
TEST(ReadPixels, ReadsExactColoursAcrossAnEdge) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 100, 100, 200, 100, kWhite);
  ASSERT_TRUE(window);
  window->fill_rect(0, 0, 50, 100, kRed);  // screen columns 100..149 red, 150.. white

  // The 2x2 patch at 149, 120 spans the edge. Colours come row by row: red 149 and white 150 on
  // row 120, then the same again on row 121.
  auto reply = host_dispatch("read_pixels", Json{{"area", area(149, 120, 2, 2)}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["colors"], Json::array({"#ff0000", "#ffffff", "#ff0000", "#ffffff"}));
  EXPECT_EQ((*reply)["x"], 149);
  EXPECT_EQ((*reply)["y"], 120);
  EXPECT_EQ((*reply)["width"], 2);
  EXPECT_EQ((*reply)["height"], 2);
  EXPECT_TRUE((*reply)["captureId"].is_number_integer());
  // A read_pixels reply has an integer captureId, while its capture time and age are null.
  EXPECT_TRUE((*reply)["captureTimeMs"].is_null());
  EXPECT_TRUE((*reply)["captureAgeMs"].is_null());

  // Half a pixel rounds up to one; fractional corners round half away from zero.
  reply = host_dispatch("read_pixels", Json{{"area", area(149.5, 120.2, 0.5, 1)}});
  ASSERT_TRUE(reply) << reply.error().text();
  // 149.5 rounds to 150 and a width of 0.5 becomes 1, so the single pixel is the first white
  // column.
  EXPECT_EQ((*reply)["x"], 150);
  EXPECT_EQ((*reply)["colors"], Json::array({"#ffffff"}));

  // 128 x 128 is exactly the limit.
  reply = host_dispatch("read_pixels", Json{{"area", area(100, 100, 128, 128)}});
  ASSERT_TRUE(reply) << reply.error().text();
  // 128 × 128 = 16384 colours, and the first one, at 100, 100, is inside the red band.
  EXPECT_EQ((*reply)["colors"].size(), 16384u);
  EXPECT_EQ((*reply)["colors"][0], "#ff0000");
}

// The red window fills the bottom-right corner. The 20x20 area at 790, 595 is clipped to 800 − 790
// = 10 wide and 600 − 595 = 5 high, giving 50 colours; the last is pixel 799, 599.
TEST(ReadPixels, ClipsAnAreaAtTheDisplayEdge) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 700, 500, 100, 100, kRed);
  ASSERT_TRUE(window);
  auto reply = host_dispatch("read_pixels", Json{{"area", area(790, 595, 20, 20)}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["x"], 790);
  EXPECT_EQ((*reply)["y"], 595);
  EXPECT_EQ((*reply)["width"], 10);
  EXPECT_EQ((*reply)["height"], 5);
  ASSERT_EQ((*reply)["colors"].size(), 50u);
  EXPECT_EQ((*reply)["colors"][49], "#ff0000");
}

// An area is refused when a key is missing or not a number, or when a size rounds to zero or
// below; 0.4 rounds to 0, while 0.5 above became 1. 129 × 128 = 16512 is over the limit. 2^32 ×
// 2^32 is 2^64, which also wraps to 0. 1e300 is reported as the largest 64-bit value.
TEST(ReadPixels, RefusesBadAreasAndLargeOnes) {
  const std::string bad = "bad_params: area must be {x, y, width, height} with a positive size";
  struct Case {
    Json params;
    std::string want;
  } cases[] = {
      {Json::object(), "bad_params: missing 'area'"},
      {Json::array({1, 2}), "bad_params: missing 'area'"},
      {Json{{"area", "0,0,1,1"}}, bad},
      {Json{{"area", Json{{"x", 0}, {"y", 0}, {"width", 1}}}}, bad},
      {Json{{"area", Json{{"x", 0}, {"y", "0"}, {"width", 1}, {"height", 1}}}}, bad},
      {Json{{"area", area(0, 0, 0.4, 1)}}, bad},
      {Json{{"area", area(0, 0, -3, 1)}}, bad},
      {Json{{"area", area(0, 0, 5, 0)}}, bad},
      {Json{{"area", area(0, 0, 129, 128)}},
       "read_pixels: area 129x128 exceeds 16384 pixels — sample a smaller patch"},
      {Json{{"area", area(0, 0, 4294967296.0, 4294967296.0)}},
       "read_pixels: area 4294967296x4294967296 exceeds 16384 pixels — sample a smaller patch"},
      // 2^33 x 2^31: the product wraps to 0 in 64 bits, and must still be refused.
      {Json{{"area", area(0, 0, 8589934592.0, 2147483648.0)}},
       "read_pixels: area 8589934592x2147483648 exceeds 16384 pixels — sample a smaller patch"},
      {Json{{"area", area(0, 0, 1e300, 1)}},
       "read_pixels: area 18446744073709551615x1 exceeds 16384 pixels — sample a smaller patch"},
  };
  // Every case must fail, with exactly the expected text.
  for (const auto& c : cases) {
    auto reply = host_dispatch("read_pixels", c.params);
    ASSERT_FALSE(reply) << to_compact_json(c.params);
    EXPECT_EQ(reply.error().text(), c.want) << to_compact_json(c.params);
  }
}

TEST(ReadPixels, SameCaptureReusesTheFrameAndRestoresTheMode) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 0, 0, 400, 300, kRed);
  ASSERT_TRUE(window);
  auto first = host_dispatch("read_pixels", Json{{"area", area(10, 10, 20, 20)}});
  ASSERT_TRUE(first) << first.error().text();
  // An ordinary read leaves the capture mode at Default.
  EXPECT_EQ(current_capture_mode(), CaptureMode::Default);

  // The screen changes, but "same" reads the retained pixels of the last capture.
  window->fill(kWhite);
  // The mode is set to something other than Default, so the test can see whether the "same" reads
  // put it back.
  set_capture_mode("latest");
  for (int i = 0; i < 2; ++i) {
    auto same = host_dispatch("read_pixels", Json{{"area", area(12, 12, 4, 4)}, {"capture", "same"}});
    ASSERT_TRUE(same) << same.error().text();
    // Each "same" read reuses the first capture's id and still sees red, although the window is
    // now white.
    EXPECT_EQ((*same)["captureId"], (*first)["captureId"]);
    EXPECT_EQ((*same)["colors"][0], "#ff0000");
    EXPECT_EQ(current_capture_mode(), CaptureMode::Latest);
  }
  // Outside the retained area "same" fails with the capture layer's text, and the mode is still put back.
  auto outside = host_dispatch("read_pixels", Json{{"area", area(300, 300, 4, 4)}, {"capture", "same"}});
  ASSERT_FALSE(outside);
  // rfind with position 0 checks only that the text starts with the prefix.
  EXPECT_EQ(outside.error().text().rfind("capture_same_unavailable: ", 0), 0u) << outside.error().text();
  EXPECT_EQ(current_capture_mode(), CaptureMode::Latest);
  // A "capture" that is not a string is ignored: a fresh read sees the new colour.
  auto fresh = host_dispatch("read_pixels", Json{{"area", area(12, 12, 1, 1)}, {"capture", 1}});
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ((*fresh)["colors"][0], "#ffffff");
  // A fresh read makes a new capture, so its id differs from the first one.
  EXPECT_NE((*fresh)["captureId"], (*first)["captureId"]);
  // Puts the mode back to Default so that later tests start from it.
  restore_capture_mode(CaptureMode::Default);
}

// Draws a one-pixel border as four edges. For x 10 and w 40, the right edge is column 49 and the
// bottom edge is row y + h − 1.
void outline(TestWindow& window, int x, int y, int w, int h, Rgb c) {
  window.fill_rect(x, y, w, 1, c);
  window.fill_rect(x, y + h - 1, w, 1, c);
  window.fill_rect(x, y, 1, h, c);
  window.fill_rect(x + w - 1, y, 1, h, c);
}

// The window sits at 300, 200, so an outline at 10, 10 of size 40x20 is reported at 310, 210 with
// the same size.
TEST(FindRectangle, FindsAOnePixelOutlineAtScreenCoordinates) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 300, 200, 200, 150, kWhite);
  ASSERT_TRUE(window);
  // When no outline of the colour exists, the answer is an all-zero rectangle rather than an
  // error.
  auto none = host_dispatch("find_rectangle", Json{{"color", "00ff00"}});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(to_compact_json(*none), R"({"height":0,"width":0,"x":0,"y":0})");

  outline(*window, 10, 10, 40, 20, kGreen);
  for (const char* text : {"#00FF00", "00ff00"}) {
    auto reply = host_dispatch("find_rectangle", Json{{"color", text}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(to_compact_json(*reply), R"({"height":20,"width":40,"x":310,"y":210})") << text;
  }
  // A display hint chooses the display; with one display the answer is the same.
  auto hinted = host_dispatch("find_rectangle", Json{{"color", "00ff00"}, {"displayHint", area(0, 0, 10, 10)}});
  ASSERT_TRUE(hinted) << hinted.error().text();
  EXPECT_EQ((*hinted)["x"], 310);
}

// A numeric colour counts as missing, and the three-digit short form is refused as not rrggbb.
TEST(FindRectangle, RefusesBadColours) {
  struct Case {
    Json params;
    std::string want;
  } cases[] = {
      {Json::object(), "bad_params: missing 'color'"},
      {Json{{"color", 0xff00}}, "bad_params: missing 'color'"},
      {Json{{"color", "#0f0"}}, "bad_params: color '0f0' is not rrggbb"},
      {Json{{"color", "GG0000"}}, "bad_params: color is not hex"},
  };
  for (const auto& c : cases) {
    auto reply = host_dispatch("find_rectangle", c.params);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), c.want);
  }
}

// A fake portal that counts its calls, installed for one test.
class Permissions : public ::testing::Test {
 protected:
  // Clears the fake portal's stored values so that each test starts fresh; the consent marker path
  // points into a per-test temporary directory.
  void SetUp() override {
    test::reset_portal_values();
    marker_ = dir_.path() / "remote-desktop.test.granted";
  }
  // Removes the installed portal and clears its values again, so the next test does not see this
  // one's portal or flags.
  void TearDown() override {
    install_portal_service(nullptr);
    test::reset_portal_values();
  }
  // With screenshot_ok, the fake portal has a 4x4 solid image to return, so the screenshot
  // succeeds; without it, there is no image. The shared pointer is returned so that tests can read
  // its call counts.
  std::shared_ptr<test::FakePortal> install(bool screenshot_ok, bool session_ok = true) {
    test::FakePortal::Settings s;
    s.consent_marker = marker_;
    s.session_ok = session_ok;
    if (screenshot_ok) s.screenshot_png = test::solid_png(4, 4, 1, 2, 3);
    portal_ = std::make_shared<test::FakePortal>(s);
    install_portal_service(portal_);
    return portal_;
  }
  // Marks the session as Wayland without a WAYLAND_DISPLAY and switches to the portal backend,
  // held in backend_ for the test.
  void wayland() {
    env_.set("XDG_SESSION_TYPE", "wayland");
    env_.unset("WAYLAND_DISPLAY");
    backend_ = test::use_portal_backend();
  }
  test::ScopedEnv env_;
  std::unique_ptr<test::ScopedBackend> backend_;
  test::TempDir dir_;
  std::filesystem::path marker_;
  std::shared_ptr<test::FakePortal> portal_;
};

// A portal set to fail everything is installed, yet under X11 every kind, even an unknown one, is
// granted and the portal is never called.
TEST_F(Permissions, UnderX11AllIsGrantedWithoutThePortal) {
  env_.set("XDG_SESSION_TYPE", "x11");
  env_.unset("WAYLAND_DISPLAY");
  auto portal = install(false, false);
  auto status = host_dispatch("get_permission_status", Json::object());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(to_compact_json(*status), R"({"accessibility":true,"screenRecording":true})");
  for (const char* kind : {"accessibility", "screenRecording", "somethingElse"}) {
    auto reply = host_dispatch("request_permission", Json{{"kind", kind}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, (Json{{"granted", true}, {"kind", kind}}));
  }
  EXPECT_EQ(portal->screenshots, 0);
  EXPECT_EQ(portal->sessions_created, 0);
}

// A missing, numeric or null kind gets the same message from both methods. Any string kind, even
// an empty or unknown one, is accepted by open_permission_pane, which answers false.
TEST_F(Permissions, PaneAndRequestNeedAStringKind) {
  const std::string missing = "bad_params: missing 'kind' (accessibility | screenRecording)";
  for (const char* method : {"open_permission_pane", "request_permission"}) {
    for (const Json& params : {Json::object(), Json{{"kind", 1}}, Json{{"kind", nullptr}}}) {
      auto reply = host_dispatch(method, params);
      ASSERT_FALSE(reply) << method;
      EXPECT_EQ(reply.error().text(), missing);
    }
  }
  for (const char* kind : {"accessibility", "screenRecording", "no such permission", ""}) {
    auto reply = host_dispatch("open_permission_pane", Json{{"kind", kind}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, Json(false));
  }
}

TEST_F(Permissions, WaylandWithConsentIsAllGranted) {
  wayland();
  auto portal = install(false);
  // Writing an empty file creates the consent marker, which is enough for accessibility to report
  // true without a screenshot.
  std::ofstream(marker_) << "";
  auto status = host_dispatch("get_permission_status", Json::object());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(to_compact_json(*status), R"({"accessibility":true,"screenRecording":true})");
  EXPECT_EQ(portal->screenshots, 0);
}

// Without the marker, accessibility is false. The screenshot probe runs only once across the two
// status calls.
TEST_F(Permissions, WaylandWithoutConsentProbesTheScreenshotOnce) {
  wayland();
  auto portal = install(true);
  for (int i = 0; i < 2; ++i) {
    auto status = host_dispatch("get_permission_status", Json::object());
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(to_compact_json(*status), R"({"accessibility":false,"screenRecording":true})");
  }
  EXPECT_EQ(portal->screenshots, 1);  // the flag remembers the outcome
  EXPECT_EQ(screen_recording_flag(), PermissionFlag::granted);
}

// A failed probe sets the screen flag to not_granted. Once the input flag is not_granted, the
// marker no longer makes accessibility true, and no second probe happens.
TEST_F(Permissions, WaylandFailedProbeCountsAsNotGranted) {
  wayland();
  auto portal = install(false);
  auto status = host_dispatch("get_permission_status", Json::object());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(to_compact_json(*status), R"({"accessibility":false,"screenRecording":false})");
  EXPECT_EQ(screen_recording_flag(), PermissionFlag::not_granted);
  // A refused input session is remembered as such.
  set_input_consent_flag(PermissionFlag::not_granted);
  std::ofstream(marker_) << "";
  status = host_dispatch("get_permission_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["accessibility"], false);
  EXPECT_EQ(portal->screenshots, 1);
}

// A screenRecording request takes two screenshots and, on failure, sets the flag. An accessibility
// request then creates one input session. After that, the status reports both as true, although
// the screenshot request was refused.
TEST_F(Permissions, WaylandRequestsGoThroughThePortal) {
  wayland();
  auto portal = install(false);
  auto screen = host_dispatch("request_permission", Json{{"kind", "screenRecording"}});
  ASSERT_TRUE(screen) << screen.error().text();
  EXPECT_EQ(*screen, (Json{{"granted", false}, {"kind", "screenRecording"}}));
  EXPECT_EQ(portal->screenshots, 2);  // quietly first, then asking the user
  EXPECT_EQ(screen_recording_flag(), PermissionFlag::not_granted);

  auto input = host_dispatch("request_permission", Json{{"kind", "accessibility"}});
  ASSERT_TRUE(input) << input.error().text();
  EXPECT_EQ(*input, (Json{{"granted", true}, {"kind", "accessibility"}}));
  EXPECT_EQ(portal->sessions_created, 1);
  auto status = host_dispatch("get_permission_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ(to_compact_json(*status), R"({"accessibility":true,"screenRecording":true})");
}

// Every listed name must reach a handler: it may fail, for example on empty parameters, but never
// as an unknown method. A temporary home directory is in place for the calls.
TEST(InputMethodNames, RoutesEveryNameExactly) {
  PrivateDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  test::TempHome home;
  const char* names[] = {"send_text",
                         "send_mouse_event",
                         "send_mouse_wheel_event",
                         "get_mouse_position",
                         "get_screen_backing_scale_factor",
                         "get_foreground_window",
                         "read_pixels",
                         "find_rectangle",
                         "get_permission_status",
                         "open_permission_pane",
                         "request_permission",
                         "focus_browser",
                         "set_browser_window_rect",
                         "get_running_browsers",
                         "get_active_browser_outer_rect",
                         "get_active_browser_window_rect",
                         "find_color_regions",
                         "wait_for_color_regions"};
  for (const char* name : names) {
    auto reply = host_dispatch(name, Json::object());
    if (!reply) {
      EXPECT_EQ(reply.error().text().find("Unknown method"), std::string::npos) << name << ": " << reply.error().text();
    }
  }
  // Names must match exactly: different case, a trailing space or an empty name is an unknown
  // method, with the name in the message.
  for (const char* name : {"Read_Pixels", "read_pixels ", ""}) {
    auto reply = host_dispatch(name, Json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "Unknown method: " + std::string(name));
  }
}

}  // namespace
}  // namespace ostrel
