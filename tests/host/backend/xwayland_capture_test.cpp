// Captures of a Wayland desktop whose X server is XWayland, against the
// portal stand-in on a private bus and a real Xvfb in XWayland's place: the
// pictures come from the portal alone, at the scale its pictures show, each
// screen of a desktop of several scales at its own, and a capture on a portal
// that does not answer keeps to one bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "backend/desktop_backend.h"
#include "backend/portal_backend.h"
#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_files.h"
#include "platform/wayland/portal_service.h"
#include "png/png_codec.h"
#include "support/fake_portal.h"
#include "support/portal_bus.h"
#include "support/private_display.h"
#include "support/scoped_backend.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/timing.h"
#include "support/wayland_outputs_server.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSessionHandle = "{'session_handle': <'{session}'>}";
constexpr const char* kGrantedStart = "{'streams': <[(uint32 57, {'size': <(960, 540)>})]>}";
constexpr const char* kRequestAccess =
    "grant screen capture in Ostrel Settings > Desktop Automation ('Request access'), or use an X11/Xorg session";
const std::string kNoSuchScreenshot =
    "portal_screenshot: Screenshot call: org.freedesktop.DBus.Error.UnknownMethod: No such interface "
    "“org.freedesktop.portal.Screenshot” on object at path /org/freedesktop/portal/desktop";

// The colour of a shot's pixel, worked out from its place (and the screen it
// shows, tagged in the high bit of blue), so that any pixel read tells where
// it came from.
void code_pixel(uint8_t* rgba, uint32_t x, uint32_t y, uint32_t tag = 0) {
  rgba[0] = static_cast<uint8_t>(x % 256);
  rgba[1] = static_cast<uint8_t>(y % 256);
  rgba[2] = static_cast<uint8_t>((tag * 128 + (x / 256) * 16 + y / 256) % 256);
  rgba[3] = 255;
}

std::string coded_colour(uint32_t x, uint32_t y, uint32_t tag = 0) {
  uint8_t rgba[4];
  code_pixel(rgba, x, y, tag);
  char hex[16];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", rgba[0], rgba[1], rgba[2]);
  return hex;
}

std::string png_of(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  auto png = encode_png(rgba, width, height, PixelLayout::Rgba, dpi_to_pixels_per_metre(96));
  EXPECT_TRUE(png);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

std::string coded_png(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) code_pixel(rgba.data() + (size_t{y} * width + x) * 4, x, y);
  }
  return png_of(rgba, width, height);
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A Wayland session whose X server shows a plain root of #336699, as the
// root of a rootless XWayland holds nothing of the desktop.
class XWaylandCapture : public ::testing::Test {
 protected:
  void start(int width, int height, const Json& script) {
    display_.reset();  // its environment goes before the next one's comes
    display_ = std::make_unique<test::PrivateDisplay>(width, height);
    ASSERT_TRUE(display_->ok());
    display_->env().set("XDG_SESSION_TYPE", "wayland");
    ASSERT_EQ(test::run_with_display(display_->name(), "xsetroot -solid '#336699'"), 0);
    test::reset_portal_values();
    clear_display_cache();
    std::filesystem::remove(consent_marker_path());  // no access granted yet
    std::string why;
    bus_ = test::PortalBus::start(script, &why);
    ASSERT_TRUE(bus_) << why;
    install_portal_service(make_wayland_portal_service());
  }
  void TearDown() override {
    install_portal_service(nullptr);
    test::reset_portal_values();
    clear_display_cache();
  }
  // Screenshot answers, each naming a file of its own (a shot file is
  // deleted once read).
  Json shot_answers(const std::string& png, int count) {
    Json answers = Json::array();
    for (int i = 0; i < count; ++i) {
      const auto path = shots_.path() / ("shot" + std::to_string(shot_files_++) + ".png");
      test::write_file(path, png);
      answers.push_back({{"results", "{'uri': <'file://" + path.string() + "'>}"}});
    }
    return answers;
  }
  // The reply of a host method as compact JSON, or "error: {text}".
  static std::string call(const std::string& method, const Json& params) {
    auto reply = host_dispatch(method, params);
    if (!reply) return "error: " + reply.error().text();
    return to_compact_json(*reply);
  }
  static Json pixel_at(int x, int y) { return {{"area", {{"x", x}, {"y", y}, {"width", 1}, {"height", 1}}}}; }
  // The picture capture_desktop saves, read back; none after a failure. It
  // is saved in the test's own folder: tests run side by side.
  std::optional<RgbImage> captured(Json params) {
    params["path"] = (shots_.path() / ("capture" + std::to_string(shot_files_++) + ".png")).string();
    const std::string saved = call("capture_desktop", params);
    EXPECT_EQ(saved.rfind("\"/", 0), 0u) << saved;
    if (saved.rfind("\"/", 0) != 0) return std::nullopt;
    const std::string bytes = test::read_file(Json::parse(saved).get<std::string>());
    auto png = decode_png(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), PixelLayout::Rgb);
    EXPECT_TRUE(png) << png.error().text();
    if (!png) return std::nullopt;
    return RgbImage{png->width, png->height, std::move(png->pixels)};
  }
  static std::string colour_at(const RgbImage& image, uint32_t x, uint32_t y) {
    const uint8_t* p = image.at(x, y);
    char hex[16];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", p[0], p[1], p[2]);
    return hex;
  }
  static void grant_consent() { test::write_file(consent_marker_path(), ""); }
  // XWayland's one monitor, as the compositor's output is laid out: its
  // logical rectangle, at the desktop's corner unless placed elsewhere.
  void x_monitor(int width, int height, int x = 0, int y = 0) {
    const std::string geometry = std::to_string(width) + "/" + std::to_string(width) + "x" + std::to_string(height) +
                                 "/" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    ASSERT_EQ(test::run_with_display(display_->name(),
                                     "xrandr --delmonitor XWAYLAND0 >/dev/null 2>&1; xrandr "
                                     "--setmonitor XWAYLAND0 " +
                                         geometry + " screen >/dev/null"),
              0);
  }
  // The one display of the list as "width x height, physical width x height, scale".
  static std::string listed_display() {
    auto list = host_dispatch("get_display_list", Json::object());
    if (!list) return "error: " + list.error().text();
    if (list->size() != 1) return "displays: " + to_compact_json(*list);
    const Json& d = (*list)[0];
    return to_compact_json(d["width"]) + "x" + to_compact_json(d["height"]) + ", physical " +
           to_compact_json(d["physicalWidth"]) + "x" + to_compact_json(d["physicalHeight"]) + ", scale " +
           to_compact_json(d["scaleFactor"]);
  }

  // Every display of the list as "x,y widthxheight (physical size at scale)".
  static std::string listed_places() {
    auto list = host_dispatch("get_display_list", Json::object());
    if (!list) return "error: " + list.error().text();
    std::string listed;
    for (const Json& d : *list) {
      listed += (listed.empty() ? "" : "; ") + to_compact_json(d["x"]) + "," + to_compact_json(d["y"]) + " " +
                to_compact_json(d["width"]) + "x" + to_compact_json(d["height"]) + " (" +
                to_compact_json(d["physicalWidth"]) + "x" + to_compact_json(d["physicalHeight"]) + " at " +
                to_compact_json(d["scaleFactor"]) + ")";
    }
    return listed;
  }

  test::TempHome home_;
  test::TempDir shots_;
  int shot_files_ = 0;
  std::unique_ptr<test::PrivateDisplay> display_;
  test::ScopedBackend backend_{make_portal_backend()};
  std::unique_ptr<test::PortalBus> bus_;
};

TEST_F(XWaylandCapture, WithoutAPictureFromThePortalNothingIsReadFromTheXServer) {
  struct Case {
    const char* name;
    Json script;
    std::string portal_text;
    std::string remedy;
  } cases[] = {
      {"Screenshot declined",
       {{"answers", {{"Screenshot", {{{"code", 2}}}}}}},
       "portal_screenshot: request declined (code 2) — the desktop refused or the user dismissed the permission "
       "dialog",
       kRequestAccess},
      {"ScreenCast alone, as the wlroots back end alone offers",
       {{"interfaces", {"org.freedesktop.portal.ScreenCast"}}},
       kNoSuchScreenshot,
       "this desktop's portal offers no Screenshot and no RemoteDesktop (org.freedesktop.portal.Screenshot, "
       "org.freedesktop.portal.RemoteDesktop): captures need an X11/Xorg session, or a desktop whose portal offers "
       "RemoteDesktop with ScreenCast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.reset();
    start(800, 600, c.script);
    const std::string failed =
        "error: capture_failed: Wayland capture failed. Portal: " + c.portal_text + " — " + c.remedy;
    EXPECT_EQ(call("capture_desktop", Json::object()), failed);
    EXPECT_EQ(call("read_pixels", pixel_at(100, 100)), failed);
    EXPECT_EQ(call("find_color_regions", {{"color", "336699"}}), failed);
    EXPECT_EQ(screen_recording_flag(), PermissionFlag::not_granted);
  }
}

// XWayland on an output at scale 2 gives its logical size (960 x 540) and no
// scale; the portal's shot has every physical pixel (1920 x 1080). Whichever
// takes the first shot tells the scale: the permission probe, or a read of
// pixels beyond the logical size.
TEST_F(XWaylandCapture, OnAScaledOutputTheDisplayIsTheWholeShot) {
  const std::string shot = coded_png(1920, 1080);
  struct Case {
    const char* first_method;
    Json params;
    std::string answer;
  } cases[] = {
      {"get_permission_status", Json::object(), R"({"accessibility":false,"screenRecording":true})"},
      {"read_pixels", pixel_at(1000, 600), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_method);
    bus_.reset();
    start(960, 540, {{"answers", {{"Screenshot", shot_answers(shot, 5)}}}});
    const std::string first = call(c.first_method, c.params);
    if (c.answer.empty()) {
      const Json read = Json::parse(first);
      EXPECT_EQ(read["colors"], Json::array({coded_colour(1000, 600)})) << read;
    } else {
      EXPECT_EQ(first, c.answer);
    }

    auto list = host_dispatch("get_display_list", Json::object());
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    const Json& d = (*list)[0];
    EXPECT_EQ(d["width"], 960);
    EXPECT_EQ(d["height"], 540);
    EXPECT_EQ(d["physicalWidth"], 1920);
    EXPECT_EQ(d["physicalHeight"], 1080);
    EXPECT_EQ(d["scaleFactor"], 2.0);

    const auto picture = captured(Json::object());
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 1920u);
    ASSERT_EQ(picture->height, 1080u);
    EXPECT_EQ(colour_at(*picture, 1919, 1079), coded_colour(1919, 1079));

    for (auto [x, y] : {std::pair{1000, 600}, {100, 100}, {1919, 1079}}) {
      const Json read = Json::parse(call("read_pixels", pixel_at(x, y)));
      EXPECT_EQ(read["colors"], Json::array({coded_colour(x, y)})) << x << "," << y << ": " << read;
      EXPECT_EQ(read["x"], x);
    }
  }
}

// The display list takes each monitor's scale from the compositor's own
// description of its outputs: right from the first call, before any picture,
// and through every change of scale, a picture taken in between making no
// difference. The output's pixels within its logical rectangle are the
// physical size, also where XWayland rounds its logical width for its mode.
// A compositor that answers nothing holds the list no longer than its limit.
TEST_F(XWaylandCapture, TheDisplayListFollowsTheCompositorsScale) {
  start(1920, 1080, {{"answers", {{"Screenshot", shot_answers(coded_png(1920, 1080), 1)}}}});
  struct Step {
    const char* name;
    int32_t scale;
    int32_t logical_width;
    int32_t logical_height;
    int32_t transform;
    std::string listed;
    int32_t x_width = 0;  // XWayland's, when it is not the logical width
  } steps[] = {
      {"scale 2", 2, 960, 540, 0, "960x540, physical 1920x1080, scale 2.0"},
      {"back to scale 1", 1, 1920, 1080, 0, "1920x1080, physical 1920x1080, scale 1.0"},
      {"fractional scale 1.5", 2, 1280, 720, 0, "1280x720, physical 1920x1080, scale 1.5"},
      {"fractional scale 1.75, XWayland's width a whole number of 8 pixels", 2, 1097, 617, 0,
       "1097x617, physical 1920x1079, scale 1.7502278942570648", 1096},
      {"turned a quarter at scale 2", 2, 540, 960, 1, "540x960, physical 1080x1920, scale 2.0"},
  };
  std::unique_ptr<test::WaylandOutputsServer> compositor;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    test::ServedOutput output;
    output.scale = step.scale;
    output.logical_width = step.logical_width;
    output.logical_height = step.logical_height;
    output.transform = step.transform;
    x_monitor(step.x_width > 0 ? step.x_width : step.logical_width, step.logical_height);
    if (compositor) {
      compositor->change(0, output);
    } else {
      std::string why;
      compositor = test::WaylandOutputsServer::start({output}, &why);
      ASSERT_TRUE(compositor) << why;
    }
    EXPECT_EQ(listed_display(), step.listed);
    // A picture, as the first capture takes, at the first scale.
    if (&step == &steps[0]) {
      ASSERT_EQ(call("capture_desktop", Json::object()).rfind("\"/", 0), 0u);
    }
  }

  compositor->freeze();
  const auto before = Clock::now();
  EXPECT_EQ(listed_display(), "540x960, physical 540x960, scale 1.0") << "the X server's own reading";
  EXPECT_LT(ms_since(before), 8000 * test::kSanitizerSlowdown);
}

// A screen left of or above the desktop's first lies at negative logical
// coordinates, where XWayland places its monitor, outside XWayland's own
// screen. The list gives its real place and size, from XWayland's monitor
// where the compositor cannot be asked, and captures, pixel reads and
// matches on it come out at that place, in physical pixels.
TEST_F(XWaylandCapture, AScreenLeftOfOrAboveTheFirstKeepsItsPlace) {
  struct Case {
    const char* name;
    int32_t x;  // logical place
    int32_t y;
    int32_t scale;
    bool compositor;
    std::string listed;
  } cases[] = {
      {"left of the first", -1920, 0, 1, false, "-1920,0 1920x1080 (1920x1080 at 1.0)"},
      {"above the first", 0, -1080, 1, false, "0,-1080 1920x1080 (1920x1080 at 1.0)"},
      {"left of and above the first, at scale 2", -960, -270, 2, true, "-960,-270 960x540 (1920x1080 at 2.0)"},
  };
  // The shot: the screen's 1920 x 1080 pixels, coded, with a block of its own
  // to search for at (700, 300).
  const uint32_t block_x = 700, block_y = 300, block = 16;
  std::vector<uint8_t> rgba(size_t{1920} * 1080 * 4);
  for (uint32_t y = 0; y < 1080; ++y) {
    for (uint32_t x = 0; x < 1920; ++x) code_pixel(rgba.data() + (size_t{y} * 1920 + x) * 4, x, y);
  }
  std::string pattern;
  uint32_t noise = 12345;
  for (uint32_t y = block_y; y < block_y + block; ++y) {
    for (uint32_t x = block_x; x < block_x + block; ++x) {
      uint8_t* p = rgba.data() + (size_t{y} * 1920 + x) * 4;
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1103515245u + 12345u;
        p[c] = static_cast<uint8_t>(noise >> 16);
        pattern.push_back(static_cast<char>(p[c]));
      }
    }
  }
  const std::string shot = png_of(rgba, 1920, 1080);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.reset();
    start(1920, 1080, {{"answers", {{"Screenshot", shot_answers(shot, 10)}}}});
    x_monitor(1920 / c.scale, 1080 / c.scale, c.x, c.y);
    test::ServedOutput output;
    output.x = c.x;
    output.y = c.y;
    output.logical_width = 1920 / c.scale;
    output.logical_height = 1080 / c.scale;
    output.scale = c.scale;
    std::unique_ptr<test::WaylandOutputsServer> compositor;
    if (c.compositor) {
      std::string why;
      compositor = test::WaylandOutputsServer::start({output}, &why);
      ASSERT_TRUE(compositor) << why;
    }

    EXPECT_EQ(listed_places(), c.listed);
    // Its first physical pixel.
    const int32_t left = c.x * c.scale, top = c.y * c.scale;
    const Json hint = {{"x", left}, {"y", top}, {"width", 1920}, {"height", 1080}};
    const auto picture = captured({{"displayHint", hint}});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1920u);
    EXPECT_EQ(picture->height, 1080u);
    EXPECT_EQ(colour_at(*picture, 5, 7), coded_colour(5, 7));
    for (auto [x, y] : {std::pair{0u, 0u}, {1919u, 1079u}, {1000u, 600u}}) {
      const std::string answer = call("read_pixels", pixel_at(left + int32_t(x), top + int32_t(y)));
      const Json colors = answer.starts_with("{") ? Json::parse(answer)["colors"] : Json(answer);
      EXPECT_EQ(colors, Json::array({coded_colour(x, y)})) << "at " << x << "," << y;
    }
    const Json search = {{"pattern", {{"data", base64_encode(pattern)}, {"width", block}, {"height", block}}},
                         {"displayHint", hint}};
    const std::string answer = call("search_desktop", search);
    const Json found = answer.starts_with("{") ? Json::parse(answer)["regions"] : Json(answer);
    ASSERT_TRUE(found.is_array() && !found.empty()) << found;
    EXPECT_EQ(found[0]["matchedRect"],
              Json({{"height", block}, {"width", block}, {"x", left + int32_t(block_x)}, {"y", top + int32_t(block_y)}}));
  }
}

// A shot that shows more than the listed screens (a screen added right of
// them, before the list is read anew) agrees with no one scale of the
// desktop; each screen is still cut from the desktop's top-left corner,
// which a screen left of the first moves left of (0, 0).
TEST_F(XWaylandCapture, AShotOfMoreThanTheListIsCutFromTheDesktopsCorner) {
  // The shot: screen 1 (left of the first), screen 0, an unlisted screen 2.
  std::vector<uint8_t> rgba(size_t{1920} * 360 * 4);
  for (uint32_t y = 0; y < 360; ++y) {
    for (uint32_t x = 0; x < 1920; ++x) {
      const uint32_t tag = x < 640 ? 1 : x < 1280 ? 0 : 2;
      code_pixel(rgba.data() + (size_t{y} * 1920 + x) * 4, x % 640, y, tag);
    }
  }
  start(1280, 360, {{"answers", {{"Screenshot", shot_answers(png_of(rgba, 1920, 360), 4)}}}});
  std::vector<DisplayInfo> monitors{{70, 0, 0, 640, 360}, {71, -640, 0, 640, 360}};
  const test::ScopedBackend xwayland(make_portal_backend([monitors] { return monitors; }));
  for (uint32_t tag = 0; tag < 2; ++tag) {
    SCOPED_TRACE("capture of screen " + std::to_string(tag));
    const DisplayInfo& d = monitors[tag];
    const auto picture = captured({{"displayHint", {{"x", d.x}, {"y", d.y}, {"width", 640}, {"height", 360}}}});
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 640u);
    for (auto [x, y] : {std::pair{0u, 0u}, {639u, 359u}}) {
      EXPECT_EQ(colour_at(*picture, x, y), coded_colour(x, y, tag)) << x << "," << y;
    }
  }
}

// A desktop of a scale-1 screen and a scale-2 one, either way round, also
// one left of or above the other. The portal's shot shows the whole desktop
// from its top-left corner at the larger scale, the scale-1 screen's pixels
// doubled; each screen is cut from it at its own place and scale, and
// captures and reads at the places the list names, in physical pixels, give
// that screen's pixels. XWayland lists both outputs, which an Xvfb cannot
// show: its monitors are given to the back end as XWayland lists them.
TEST_F(XWaylandCapture, ScreensOfMixedScalesAreCutAtTheirOwnScale) {
  // Each screen has 640 x 360 pixels: 320 x 180 logical units at scale 2.
  struct Screen {
    int32_t x;  // logical place
    int32_t y;
    int32_t scale;
  };
  struct Read {
    int32_t x;
    int32_t y;
    uint32_t tag;  // the screen whose pixel is read
    uint32_t px;
    uint32_t py;
  };
  struct Layout {
    const char* name;
    Screen screens[2];
    std::string listed;
    std::vector<Read> reads;
  } layouts[] = {
      {"the scale-2 screen right of the scale-1 one",
       {{0, 0, 1}, {640, 0, 2}},
       "0,0 640x360 (640x360 at 1.0); 640,0 320x180 (640x360 at 2.0)",
       {{100, 100, 0, 100, 100},
        {639, 359, 0, 639, 359},
        {640, 0, 1, 0, 0},
        {650, 5, 1, 10, 5},
        {1000, 300, 1, 360, 300},  // beyond its logical share, within its pixels
        {1279, 359, 1, 639, 359}}},
      {"the scale-2 screen left of the scale-1 one",
       {{320, 0, 1}, {0, 0, 2}},
       "320,0 640x360 (640x360 at 1.0); 0,0 320x180 (640x360 at 2.0)",
       {{320, 0, 0, 0, 0},  // where the scale-2 screen's pixels reach too
        {400, 200, 0, 80, 200},
        {959, 359, 0, 639, 359},
        {100, 100, 1, 100, 100},
        {300, 300, 1, 300, 300}}},
      {"a screen left of the first, both at scale 1",
       {{0, 0, 1}, {-640, 0, 1}},
       "0,0 640x360 (640x360 at 1.0); -640,0 640x360 (640x360 at 1.0)",
       {{0, 0, 0, 0, 0},
        {639, 359, 0, 639, 359},
        {-640, 0, 1, 0, 0},
        {-300, 100, 1, 340, 100},
        {-1, 359, 1, 639, 359}}},
      {"the scale-2 screen above the scale-1 one",
       {{0, 0, 1}, {100, -180, 2}},
       "0,0 640x360 (640x360 at 1.0); 100,-180 320x180 (640x360 at 2.0)",
       {{5, 5, 0, 5, 5},
        {100, 0, 0, 100, 0},  // where the scale-2 screen's pixels reach too
        {100, -180, 1, 0, 0},
        {419, -1, 1, 319, 179},
        {700, -50, 1, 600, 130}}},  // beyond its logical share, within its pixels
      {"the scale-1 screen left of and above the scale-2 one",
       {{-640, -100, 1}, {0, 0, 2}},
       "-640,-100 640x360 (640x360 at 1.0); 0,0 320x180 (640x360 at 2.0)",
       {{-640, -100, 0, 0, 0},
        {-300, 50, 0, 340, 150},
        {-1, 259, 0, 639, 359},
        {0, 0, 1, 0, 0},
        {639, 359, 1, 639, 359}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // The shot: the desktop's logical rectangle at the larger scale, from its
    // top-left corner.
    int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN, largest = 1;
    for (const Screen& screen : layout.screens) {
      left = std::min(left, screen.x);
      top = std::min(top, screen.y);
      right = std::max(right, screen.x + 640 / screen.scale);
      bottom = std::max(bottom, screen.y + 360 / screen.scale);
      largest = std::max(largest, screen.scale);
    }
    const uint32_t shot_w = uint32_t(right - left) * largest, shot_h = uint32_t(bottom - top) * largest;
    std::vector<uint8_t> rgba(size_t{shot_w} * shot_h * 4, 0);
    for (uint32_t tag = 0; tag < 2; ++tag) {
      const Screen& screen = layout.screens[tag];
      const uint32_t repeat = largest / screen.scale;
      for (uint32_t y = 0; y < 360 * repeat; ++y) {
        for (uint32_t x = 0; x < 640 * repeat; ++x) {
          const uint32_t sx = uint32_t(screen.x - left) * largest + x;
          const uint32_t sy = uint32_t(screen.y - top) * largest + y;
          code_pixel(rgba.data() + (size_t{sy} * shot_w + sx) * 4, x / repeat, y / repeat, tag);
        }
      }
    }
    bus_.reset();
    start(960, 360, {{"answers", {{"Screenshot", shot_answers(png_of(rgba, shot_w, shot_h), 20)}}}});

    std::vector<test::ServedOutput> outputs;
    std::vector<DisplayInfo> monitors;
    for (uint32_t tag = 0; tag < 2; ++tag) {
      const Screen& screen = layout.screens[tag];
      test::ServedOutput output;
      output.name = "HEADLESS-" + std::to_string(tag + 1);
      output.x = screen.x;
      output.y = screen.y;
      output.logical_width = 640 / screen.scale;
      output.logical_height = 360 / screen.scale;
      output.mode_width = 640;
      output.mode_height = 360;
      output.scale = screen.scale;
      outputs.push_back(output);
      DisplayInfo monitor{uint32_t(70 + tag), screen.x, screen.y, uint32_t(640 / screen.scale),
                          uint32_t(360 / screen.scale)};
      monitor.name = "XWAYLAND" + std::to_string(tag);
      monitors.push_back(monitor);
    }
    std::string why;
    const auto compositor = test::WaylandOutputsServer::start(outputs, &why);
    ASSERT_TRUE(compositor) << why;
    const test::ScopedBackend xwayland(make_portal_backend([monitors] { return monitors; }));

    EXPECT_EQ(listed_places(), layout.listed);
    auto list = host_dispatch("get_display_list", Json::object());
    ASSERT_TRUE(list) << list.error().text();

    // Each screen captured whole, with its listed rectangle as the hint.
    for (uint32_t tag = 0; tag < 2; ++tag) {
      const Json& d = (*list)[tag];
      SCOPED_TRACE("capture of screen " + std::to_string(tag));
      const Json hint = {{"x", d["x"]}, {"y", d["y"]}, {"width", d["width"]}, {"height", d["height"]}};
      const auto picture = captured({{"displayHint", hint}});
      if (!picture) continue;
      EXPECT_EQ(picture->width, 640u);
      EXPECT_EQ(picture->height, 360u);
      if (picture->width != 640u || picture->height != 360u) continue;
      for (auto [x, y] : {std::pair{0u, 0u}, {1u, 1u}, {333u, 201u}, {639u, 359u}}) {
        EXPECT_EQ(colour_at(*picture, x, y), coded_colour(x, y, tag)) << x << "," << y;
      }
    }
    for (const Read& read : layout.reads) {
      const std::string answer = call("read_pixels", pixel_at(read.x, read.y));
      const Json colors = answer.starts_with("{") ? Json::parse(answer)["colors"] : Json(answer);
      EXPECT_EQ(colors, Json::array({coded_colour(read.px, read.py, read.tag)})) << "at " << read.x << "," << read.y;
    }
  }
}

// Sway at scale 1.75 shows an output's 1920 x 1080 pixels as 1097 x 617
// logical units; its pictures (the portal's shot, as grim -o) hold the
// 1079.9 rows those units cover, 1079. The list's physical size is what a
// capture holds, and the row below it is outside the display.
TEST_F(XWaylandCapture, AtAFractionalScaleTheListHasTheRowsACaptureHolds) {
  start(1920, 1080, {{"answers", {{"Screenshot", shot_answers(coded_png(1920, 1079), 4)}}}});
  x_monitor(1096, 617);
  test::ServedOutput output;
  output.scale = 2;
  output.logical_width = 1097;
  output.logical_height = 617;
  std::string why;
  const auto compositor = test::WaylandOutputsServer::start({output}, &why);
  ASSERT_TRUE(compositor) << why;

  EXPECT_EQ(listed_places(), "0,0 1097x617 (1920x1079 at 1.7502278942570648)");
  const auto picture = captured(Json::object());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1920u);
  EXPECT_EQ(picture->height, 1079u);
  const Json last_row = Json::parse(call("read_pixels", pixel_at(1919, 1078)));
  EXPECT_EQ(last_row["colors"], Json::array({coded_colour(1919, 1078)})) << last_row;
  EXPECT_EQ(call("read_pixels", pixel_at(1919, 1079)), "error: capture_failed: region lies outside every display");
}

// Where the compositor cannot be asked, the scale a picture showed holds for
// the desktop it showed: a change of scale, which changes the logical size
// XWayland gives, leaves it behind.
TEST_F(XWaylandCapture, WithoutTheCompositorAPicturesScaleHoldsForItsDesktopOnly) {
  start(1920, 1080, {{"answers", {{"Screenshot", shot_answers(coded_png(1920, 1080), 1)}}}});
  x_monitor(960, 540);
  EXPECT_EQ(listed_display(), "960x540, physical 960x540, scale 1.0") << "no picture yet";
  ASSERT_EQ(call("capture_desktop", Json::object()).rfind("\"/", 0), 0u);
  EXPECT_EQ(listed_display(), "960x540, physical 1920x1080, scale 2.0");
  x_monitor(1920, 1080);
  EXPECT_EQ(listed_display(), "1920x1080, physical 1920x1080, scale 1.0");
}

// A portal whose back end answers nothing (neither the session's requests
// nor the Screenshot, nor Close) holds a capture no longer than the
// capture's bound, whichever request it is stuck at; the text keeps what
// each step ran into, and as access was granted already it advises no
// Request access.
TEST_F(XWaylandCapture, AStuckPortalHoldsACaptureNoLongerThanItsBound) {
  const std::string no_picture =
      " | Portal: portal_screenshot: no response within the capture's 2s (permission dialog not answered?) — access "
      "to the screen cast is granted already: use an X11/Xorg session while the desktop's portal gives no picture";
  for (const char* stuck : {"CreateSession", "Start"}) {
    SCOPED_TRACE(stuck);
    bus_.reset();
    Json answers = {{"CreateSession", {{{"results", kSessionHandle}}}},
                    {"Start", {{{"results", kGrantedStart}}}},
                    {"Screenshot", {{{"respond", false}}}}};
    answers[stuck] = {{{"respond", false}}};
    start(800, 600, {{"answers", answers}, {"close_unanswered", true}});
    grant_consent();
    set_portal_capture_bound(std::chrono::seconds(2));

    const std::string cause =
        std::string("no response to ") + stuck + " within the capture's 2s (consent dialog not answered?)";
    const auto first = Clock::now();
    EXPECT_EQ(call("capture_desktop", Json::object()),
              "error: capture_failed: Wayland capture failed. Screen cast: portal_input: " + cause + no_picture);
    const long long took = ms_since(first);
    std::printf("[ measured ] stuck at %s: the capture answered after %lld ms\n", stuck, took);
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 6000 * test::kSanitizerSlowdown);

    // Within the next minute the session is not asked for again.
    const auto second = Clock::now();
    EXPECT_EQ(call("read_pixels", pixel_at(10, 10)),
              "error: capture_failed: Wayland capture failed. Screen cast: portal_input: session unavailable (recent "
              "attempt failed: " + cause + ")" + no_picture);
    EXPECT_LT(ms_since(second), 6000 * test::kSanitizerSlowdown);
  }
}

// Whatever the portal is stuck at, a capture of any kind answers within its
// one bound. An area search whose area capture got no picture does not ask
// the portal anew for the whole display; and a portal front end that takes
// no call at all, not even the question of what it offers, holds a capture
// no longer than a back end that sends no answer. Where the portal did not
// say what it offers, no Request access is advised.
TEST_F(XWaylandCapture, EveryCaptureKindKeepsToOneBound) {
  const Json area = {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 100}};
  const std::pair<std::string, Json> kinds[] = {
      {"capture_desktop", Json::object()},
      {"search_desktop", {{"pattern", {{"data", "EjRWEjRWEjRWEjRW"}, {"width", 2}, {"height", 2}}}}},
      {"find_color_regions", {{"color", "123456"}}},
      {"find_color_regions", {{"color", "123456"}, {"searchArea", area}}},
      {"wait_for_color_regions", {{"color", "123456"}, {"searchArea", area}, {"timeoutMs", 0}}},
      {"read_pixels", pixel_at(10, 10)},
  };
  const std::string needs =
      "captures need its Screenshot to answer, or an X11/Xorg session, or a desktop whose portal offers "
      "RemoteDesktop with ScreenCast";
  struct Case {
    const char* name;
    bool frozen;
    std::string text;
  } cases[] = {
      {"the wlr back end stuck", false,
       "error: capture_failed: Wayland capture failed. Portal: portal_screenshot: no response within the capture's "
       "2s (permission dialog not answered?) — this desktop's portal offers no RemoteDesktop "
       "(org.freedesktop.portal.RemoteDesktop): " +
           needs},
      {"the front end stopped", true,
       "error: capture_failed: Wayland capture failed. Portal: portal_screenshot: Screenshot call: no reply within "
       "the capture's 2s — this desktop's portal did not say whether it offers RemoteDesktop (no reply within the "
       "capture's 2s): " +
           needs},
  };
  for (const auto& c : cases) {
    bus_.reset();
    start(800, 600,
          {{"interfaces", {"org.freedesktop.portal.ScreenCast", "org.freedesktop.portal.Screenshot"}},
           {"answers", {{"Screenshot", {{{"respond", false}}}}}},
           {"close_unanswered", true}});
    set_portal_capture_bound(std::chrono::seconds(2));
    if (c.frozen) bus_->freeze_portal();
    size_t shots = 0;
    for (const auto& [method, params] : kinds) {
      // A frozen front end holds every kind alike; two show it.
      if (c.frozen && method != "capture_desktop" && !params.contains("searchArea")) continue;
      SCOPED_TRACE(std::string(c.name) + ": " + method + " " + to_compact_json(params));
      const auto before = Clock::now();
      EXPECT_EQ(call(method, params), c.text);
      const long long took = ms_since(before);
      std::printf("[ measured ] %s: %s answered after %lld ms\n", c.name, method.c_str(), took);
      EXPECT_LT(took, 8000 * test::kSanitizerSlowdown);
      if (c.frozen) continue;
      size_t asked = 0;
      for (const Json& made : bus_->calls()) asked += made["method"] == "Screenshot";
      EXPECT_EQ(asked, ++shots) << "one Screenshot request per capture";
    }
  }
}

// Request access is advised only where it can help: no access yet, on a
// portal that can make the session. Each step's own cause stays in the text.
TEST_F(XWaylandCapture, TextsAdviseRequestAccessOnlyWhereItHelps) {
  struct Case {
    const char* name;
    Json script;
    bool consent;
    std::string text;
    bool frozen = false;
  } cases[] = {
      {"sway with the gtk and wlr back ends, the Screenshot stuck",
       {{"interfaces", {"org.freedesktop.portal.ScreenCast", "org.freedesktop.portal.Screenshot"}},
        {"answers", {{"Screenshot", {{{"respond", false}}}}}},
        {"close_unanswered", true}},
       false,
       "capture_failed: Wayland capture failed. Portal: portal_screenshot: no response within the capture's 2s "
       "(permission dialog not answered?) — this desktop's portal offers no RemoteDesktop "
       "(org.freedesktop.portal.RemoteDesktop): captures need its Screenshot to answer, or an X11/Xorg session, or a "
       "desktop whose portal offers RemoteDesktop with ScreenCast"},
      {"no Screenshot, the screen cast failing after access was granted",
       {{"interfaces", {"org.freedesktop.portal.RemoteDesktop", "org.freedesktop.portal.ScreenCast"}},
        {"answers",
         {{"CreateSession", {{{"results", kSessionHandle}}}},
          {"Start", {{{"results", kGrantedStart}}}},
          {"OpenPipeWireRemote", {{{"error", {"org.freedesktop.DBus.Error.Failed", "no remote"}}}}}}}},
       true,
       "capture_failed: Wayland capture failed. Screen cast: portal_input: OpenPipeWireRemote: "
       "org.freedesktop.DBus.Error.Failed: no remote | Portal: " +
           kNoSuchScreenshot +
           " — this desktop's portal offers no Screenshot (org.freedesktop.portal.Screenshot) and access to its "
           "screen cast is granted already: use an X11/Xorg session while the screen cast fails"},
      {"no Screenshot, no access yet",
       {{"interfaces", {"org.freedesktop.portal.RemoteDesktop", "org.freedesktop.portal.ScreenCast"}}},
       false,
       "capture_failed: Wayland capture failed. Portal: " + kNoSuchScreenshot +
           " — this desktop's portal offers no Screenshot (org.freedesktop.portal.Screenshot): grant screen capture "
           "in Ostrel Settings > Desktop Automation ('Request access') so that captures use its screen cast, or use "
           "an X11/Xorg session"},
      {"the front end stopped after access was granted", Json::object(), true,
       "capture_failed: Wayland capture failed. Screen cast: portal_input: CreateSession: no reply within the "
       "capture's 2s | Portal: portal_screenshot: Screenshot call: no reply within the capture's 2s — access to the "
       "screen cast is granted already: use an X11/Xorg session while the desktop's portal gives no picture",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.reset();
    start(800, 600, c.script);
    if (c.consent) grant_consent();
    if (c.frozen) bus_->freeze_portal();
    set_portal_capture_bound(std::chrono::seconds(2));
    EXPECT_EQ(call("capture_desktop", Json::object()), "error: " + c.text);
  }
}

}  // namespace
}  // namespace ostrel
