// set_browser_window_rect against a window manager that answers late: the
// reply is where the window ends up, not where it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "common/rect_params.h"
#include "dispatch/host_dispatch.h"
#include "support/private_display.h"
#include "support/test_window.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A window manager that holds each configure request until the test passes
// it on, as a busy one does.
class HeldWindowManager {
 public:
  explicit HeldWindowManager(const std::string& display) {
    conn_ = test::connect_display(display);
    if (xcb_connection_has_error(conn_) != 0) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_generic_error_t* error =
        xcb_request_check(conn_, xcb_change_window_attributes_checked(conn_, root, XCB_CW_EVENT_MASK, &mask));
    ok_ = error == nullptr;
    std::free(error);
  }
  ~HeldWindowManager() { xcb_disconnect(conn_); }
  HeldWindowManager(const HeldWindowManager&) = delete;
  HeldWindowManager& operator=(const HeldWindowManager&) = delete;

  bool ok() const { return ok_; }

  std::optional<xcb_configure_request_event_t> next_request(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        std::optional<xcb_configure_request_event_t> request;
        if ((event->response_type & 0x7f) == XCB_CONFIGURE_REQUEST) {
          request = *reinterpret_cast<xcb_configure_request_event_t*>(event);
        }
        std::free(event);
        if (request) return request;
      }
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      (void)::poll(&p, 1, 50);
    }
    return std::nullopt;
  }

  // Does what the request asks; the server then tells of the change.
  void pass_on(const xcb_configure_request_event_t& r) {
    uint32_t values[4];
    int n = 0;
    if (r.value_mask & XCB_CONFIG_WINDOW_X) values[n++] = static_cast<uint32_t>(r.x);
    if (r.value_mask & XCB_CONFIG_WINDOW_Y) values[n++] = static_cast<uint32_t>(r.y);
    if (r.value_mask & XCB_CONFIG_WINDOW_WIDTH) values[n++] = r.width;
    if (r.value_mask & XCB_CONFIG_WINDOW_HEIGHT) values[n++] = r.height;
    const uint16_t mask =
        r.value_mask & (XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT);
    xcb_configure_window(conn_, r.window, mask, values);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  bool ok_ = false;
};

TEST(WindowPlacement, TheReplyWaitsForALateWindowManager) {
  test::PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  test::TestWindow::Options o;
  o.x = 10;
  o.y = 20;
  o.width = 200;
  o.height = 150;
  o.wm_instance = o.wm_class = "google-chrome";
  std::string why;
  auto browser = test::TestWindow::create(display.name(), o, &why);
  ASSERT_TRUE(browser) << why;
  HeldWindowManager wm(display.name());
  ASSERT_TRUE(wm.ok());

  auto placed = std::async(std::launch::async, [] {
    return host_dispatch("set_browser_window_rect", Json{{"x", 30}, {"y", 40}, {"width", 300}, {"height", 200}});
  });
  auto request = wm.next_request(20s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->window, browser->id());
  // Held past the host's first readings, which all show the old place. Real
  // time: the host's readings run in the host against this window manager.
  std::this_thread::sleep_for(200ms);
  wm.pass_on(*request);
  HostReply reply = placed.get();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, rect_json(RectI32{30, 40, 300, 200}));
}

}  // namespace
}  // namespace ostrel
