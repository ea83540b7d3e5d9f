// A Wayland desktop without an X server (no XWayland, no DISPLAY), driven
// over native messaging against the fake portal: captures come from the
// portal, the display list from the portal's screen cast, and input keeps
// going through the portal.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "png/png_codec.h"
#include "support/fake_portal.h"
#include "support/test_files.h"
#include "wayland_host.h"

namespace ostrel {
namespace {

using test::granting_answers;

class WithoutXServer : public test::WaylandHost {
 protected:
  // Screenshot answers, each naming a shot file of its own (the host deletes
  // a shot once read): `count` shots of 64 x 48 in one colour.
  Json shot_answers(int count) {
    Json answers = Json::array();
    for (int i = 0; i < count; ++i) {
      const auto path = shots_.path() / ("shot" + std::to_string(i) + ".png");
      test::write_file(path, test::solid_png(64, 48, 0x12, 0x34, 0x56));
      answers.push_back({{"results", "{'uri': <'file://" + path.string() + "'>}"}});
    }
    return answers;
  }

  test::TempDir shots_;
};

TEST_F(WithoutXServer, CapturesAndTheDisplayListComeFromThePortal) {
  start_bus({{"answers", granting_answers({{"Screenshot", shot_answers(3)}})}});
  start_host();

  // Before access is granted: screenshots, the whole picture as the display.
  const std::string saved = call("capture_desktop", Json::object());
  ASSERT_EQ(saved.rfind("\"/", 0), 0u) << saved;
  const std::string bytes = test::read_file(Json::parse(saved).get<std::string>());
  auto png = decode_png(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), PixelLayout::Rgba);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->width, 64u);
  EXPECT_EQ(png->height, 48u);

  const Json read = Json::parse(call("read_pixels", {{"area", {{"x", 60}, {"y", 40}, {"width", 1}, {"height", 1}}}}));
  EXPECT_EQ(read["colors"], Json::array({"#123456"})) << read;
  const Json regions = Json::parse(call("wait_for_color_regions", {{"color", "123456"}, {"timeoutMs", 0}}));
  EXPECT_EQ(regions["regions"], Json::parse(R"([{"height":48,"width":64,"x":0,"y":0}])")) << regions;

  const std::string no_list = call("get_display_list", Json::object());
  EXPECT_EQ(no_list,
            "error: display_list_failed: no X display (DISPLAY is not set) — without an X server "
            "the display comes from the desktop portal's screen cast, which needs access first: grant it in Ostrel "
            "Settings > Desktop Automation ('Request access')");

  // Once access is granted the display list is the stream's picture, and
  // input goes through the portal as before.
  EXPECT_EQ(call("request_permission", {{"kind", "accessibility"}}), R"({"granted":true,"kind":"accessibility"})");
  EXPECT_EQ(call("get_display_list", Json::object()),
            R"([{"dpi":96.0,"height":1080,"id":0,"isPrimary":true,"name":"","physicalHeight":1080,)"
            R"("physicalWidth":1920,"scaleFactor":1.0,"width":1920,"x":0,"y":0}])");
  const size_t before = bus_->calls().size();
  EXPECT_EQ(call("send_text", {{"text", "a"}}), "true");
  EXPECT_EQ(calls_from(before), (std::vector<std::string>{"NotifyKeyboardKeysym (oa{sv}iu) 97 uint32 1",
                                                           "NotifyKeyboardKeysym (oa{sv}iu) 97 uint32 0"}));
}

// Where the portal did not say what it offers (here no portal is there at
// all), neither the display list nor a capture advises Request access: it
// is not known to help.
TEST_F(WithoutXServer, WhereThePortalSaysNothingNoRequestAccessIsAdvised) {
  start_bus(Json::object());
  bus_->end_portal();
  start_host();
  const std::string nobody =
      "org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.portal.Desktop was not provided by any "
      ".service files";
  EXPECT_EQ(call("get_display_list", Json::object()),
            "error: display_list_failed: no X display (DISPLAY is not set) — without an X server the display comes "
            "from the desktop portal's screen cast, which needs access first, and this desktop's portal did not say "
            "whether it can give it (" +
                nobody +
                "): use an X11/Xorg session, or a desktop whose portal offers "
                "RemoteDesktop with ScreenCast");
  EXPECT_EQ(call("capture_desktop", Json::object()),
            "error: capture_failed: Wayland capture failed. Portal: portal_screenshot: subscribe: " + nobody +
                " — this desktop's portal did not say whether it offers RemoteDesktop (" + nobody +
                "): captures need its Screenshot to answer, or an X11/Xorg session, or a desktop whose portal offers "
                "RemoteDesktop with ScreenCast");
}

}  // namespace
}  // namespace ostrel
