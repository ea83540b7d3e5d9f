// The back end: chosen once from the session, and the only way from the host
// methods to the platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backend/desktop_backend.h"
#include "backend/displays.h"
#include "desktop/spare_frame_pixels.h"
#include "dispatch/host_dispatch.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_service.h"
#include "support/scoped_backend.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

TEST(SessionBackend, IsChosenOnceFromTheSession) {
  struct Case {
    const char* session;
    const char* wayland_display;
    BackendKind want;
  };
  const Case cases[] = {
      {"wayland", nullptr, BackendKind::portal},
      {"x11", "wayland-0", BackendKind::portal},
      {"x11", nullptr, BackendKind::x11},
      {nullptr, nullptr, BackendKind::x11},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.session ? c.session : "-") + " / " +
                              (c.wayland_display ? c.wayland_display : "-");
    test::ScopedEnv env;
    c.session ? env.set("XDG_SESSION_TYPE", c.session) : env.unset("XDG_SESSION_TYPE");
    c.wayland_display ? env.set("WAYLAND_DISPLAY", c.wayland_display) : env.unset("WAYLAND_DISPLAY");
    const test::ScopedBackend restore(nullptr);
    auto previous_portal = install_portal_service(nullptr);

    EXPECT_EQ(install_session_backend(), c.want) << label;
    EXPECT_EQ(desktop_backend()->kind(), c.want) << label;
    const bool real_portal = std::dynamic_pointer_cast<WaylandPortalService>(portal_service()) != nullptr;
    EXPECT_EQ(real_portal, c.want == BackendKind::portal) << label;

    // The session's type is not asked again: a later change of the
    // environment leaves the choice as it was.
    env.set("XDG_SESSION_TYPE", c.want == BackendKind::portal ? "x11" : "wayland");
    env.unset("WAYLAND_DISPLAY");
    EXPECT_EQ(desktop_backend()->kind(), c.want) << label;

    install_portal_service(previous_portal);
  }
}

// A back end that answers every call itself and records the input it gets.
class RecordingBackend : public DesktopBackend {
 public:
  BackendKind kind() const override { return BackendKind::portal; }
  Result<CaptureFrame> capture_display(const std::optional<DisplayHint>&, std::stop_token) override {
    ++captures;
    CaptureFrame frame;
    std::vector<uint8_t> rgba;
    for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {0x12, 0x34, 0x56, 0xff});
    frame.image = RgbaImage{4, 4, std::move(rgba)};
    return frame;
  }
  Result<std::vector<DisplayInfo>> displays() override {
    DisplayInfo display{7, 0, 0, 4, 4, 1.0, true, "the back end's display"};
    return std::vector<DisplayInfo>{display};
  }
  bool fresh_frame_ready(uint64_t) override { return true; }
  Status run_input(const InputActions& actions, std::stop_token) override {
    inputs.push_back(actions);
    return {};
  }
  PermissionStatus permission_status(std::stop_token) override { return {false, true}; }
  bool request_permission(PermissionKind kind, std::stop_token) override {
    asked.push_back(kind);
    return false;
  }
  Result<PointerPosition> pointer_position() override { return PointerPosition{12, 34}; }
  Status focus_browser(const std::optional<BrowserOwner>&, std::stop_token) override {
    return Error::general("the back end kept the focus");
  }
  Result<RectI32> place_browser_window(const WindowPlacement& p) override {
    return RectI32{p.x.value_or(-1), p.y.value_or(-1), p.width.value_or(-1), p.height.value_or(-1)};
  }
  std::optional<RectI32> active_browser_rect() override { return RectI32{1, 2, 3, 4}; }

  int captures = 0;
  std::vector<InputActions> inputs;
  std::vector<PermissionKind> asked;
};

// No X server and no portal: whatever a method reached past the back end
// would fail.
TEST(DesktopBackendRouting, HostMethodsReachThePlatformOnlyThroughIt) {
  test::ScopedEnv env;
  env.unset("DISPLAY");
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");
  test::TempHome home;
  auto backend = std::make_shared<RecordingBackend>();
  const test::ScopedBackend installed(backend);
  clear_display_cache();
  const auto call = [](std::string_view method, const Json& params) {
    HostReply r = host_dispatch(method, params);
    return r ? to_compact_json(*r) : "error: " + r.error().text();
  };

  EXPECT_EQ(call("send_mouse_event", {{"type", 3}, {"button", 0}, {"x", 5}, {"y", 6}}), "true");
  EXPECT_EQ(call("send_text", {{"text", "a"}}), "true");
  EXPECT_EQ(call("send_mouse_wheel_event", {{"deltaX", 1}, {"deltaY", 0}}), "true");
  ASSERT_EQ(backend->inputs.size(), 3u);
  EXPECT_EQ(backend->inputs[0].size(), 3u);  // move, press, release
  EXPECT_EQ(backend->inputs[0][0], (InputAction{InputAction::MouseMove{5, 6}}));

  EXPECT_EQ(call("get_mouse_position", Json::object()), R"({"x":12,"y":34})");
  EXPECT_EQ(call("focus_browser", Json::object()), R"({"focused":false,"reason":"the back end kept the focus"})");
  EXPECT_EQ(call("set_browser_window_rect", {{"x", 10}, {"width", 300}}),
            R"({"height":-1,"width":300,"x":10,"y":-1})");
  EXPECT_EQ(call("get_active_browser_outer_rect", Json::object()), R"({"height":4,"width":3,"x":1,"y":2})");

  EXPECT_EQ(call("get_permission_status", Json::object()), R"({"accessibility":false,"screenRecording":true})");
  EXPECT_EQ(call("request_permission", {{"kind", "screenRecording"}}), R"({"granted":false,"kind":"screenRecording"})");
  EXPECT_EQ(backend->asked, std::vector<PermissionKind>{PermissionKind::screen_recording});

  EXPECT_EQ(call("get_display_list", Json::object()),
            R"([{"dpi":96.0,"height":4,"id":7,"isPrimary":true,"name":"the back end's display",)"
            R"("physicalHeight":4,"physicalWidth":4,"scaleFactor":1.0,"width":4,"x":0,"y":0}])");
  const Json read = Json::parse(call("read_pixels", {{"area", {{"x", 1}, {"y", 2}, {"width", 1}, {"height", 1}}}}));
  EXPECT_EQ(read["colors"], Json::array({"#123456"})) << read;
  EXPECT_GE(backend->captures, 1);
  clear_display_cache();
}

// The spare frame buffer: the largest one given back is kept, a frame that
// does not fit in it gets a new zero-filled buffer, and small ones stay with
// their owner.
TEST(SpareFramePixels, TheLargestBufferGivenBackIsTheNextFrames) {
  constexpr size_t kMiB = size_t{1} << 20;
  (void)take_spare_frame_pixels(kMiB);  // whatever an earlier test left
  std::vector<uint8_t> big(8 * kMiB, 7), bigger(16 * kMiB, 7), small(64 * 1024, 7);
  const uint8_t* bigger_pixels = bigger.data();
  keep_spare_frame_pixels(std::move(big));
  keep_spare_frame_pixels(std::move(bigger));
  keep_spare_frame_pixels(std::move(small));
  EXPECT_EQ(small.size(), 64u * 1024) << "a small buffer is left to its owner";

  std::vector<uint8_t> too_large = take_spare_frame_pixels(20 * kMiB);
  EXPECT_NE(too_large.data(), bigger_pixels);
  EXPECT_EQ(too_large.size(), 20 * kMiB);
  EXPECT_TRUE(std::all_of(too_large.begin(), too_large.end(), [](uint8_t b) { return b == 0; }));

  std::vector<uint8_t> fits = take_spare_frame_pixels(12 * kMiB);
  EXPECT_EQ(fits.data(), bigger_pixels);
  EXPECT_EQ(fits.size(), 12 * kMiB);
  EXPECT_NE(take_spare_frame_pixels(2 * kMiB).data(), bigger_pixels) << "a spare is taken once";
}

}  // namespace
}  // namespace ostrel
