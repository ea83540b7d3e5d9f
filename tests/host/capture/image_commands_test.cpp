// The image commands over native messaging, against a private X server on
// which a test window paints a textured pattern.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "backend/capture_backend.h"
#include "capture/image_methods.h"
#include "image_fixture.h"
#include "support/manual_clock.h"
#include "support/private_display.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::NativeHost;
using test::pattern_image;
using test::png_param;
using test::PrivateDisplay;
using test::PrivateTmp;
using test::Rgb;
using test::TestWindow;

// The same seed drives the window's painting and pattern_image, so a crop of pattern_image equals
// what the window shows on screen.
constexpr uint32_t kSeed = 41;
// The window's corner on the screen.
constexpr int kWinX = 300;
constexpr int kWinY = 200;

// override_redirect keeps a window manager from moving the window, so its pattern sits at exactly
// kWinX, kWinY. With paint false the window shows only its background until a test draws the
// pattern. On failure the reason is reported and a null pointer is returned.
std::unique_ptr<TestWindow> pattern_window(const PrivateDisplay& display, bool paint = true) {
  TestWindow::Options o;
  o.x = kWinX;
  o.y = kWinY;
  o.width = 400;
  o.height = 300;
  o.override_redirect = true;
  o.background = Rgb{40, 40, 40};
  std::string why;
  auto window = TestWindow::create(display.name(), o, &why);
  EXPECT_TRUE(window) << why;
  if (window && paint) window->draw_pattern(kSeed);
  return window;
}

// The window's pattern at window pixel (x, y), 64 x 64, as an image parameter.
Json pattern_at(int x, int y, uint32_t size = 64) {
  // The x and y are window coordinates. The expected screen position is therefore kWinX + x, kWinY
  // + y.
  return png_param(pattern_image(kSeed, x, y, size, size));
}

// The keys are written in alphabetical order with score inserted verbatim, so the string matches
// the host's compact JSON byte for byte. For example, "1.0" stays a float.
std::string region(int x, int y, uint32_t w, uint32_t h, const std::string& score = "1.0", int order = 0) {
  return R"({"matchedRect":{"height":)" + std::to_string(h) + R"(,"width":)" + std::to_string(w) + R"(,"x":)" +
         std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(},"order":)" + std::to_string(order) +
         R"(,"score":)" + score + "}";
}

TEST(SearchImage, FindsThePatternInPngInputsWithTheirDensity) {
  NativeHost host;
  // The haystack file is 192 dpi and shows the 96-dpi pattern twice as large.
  const RgbImage pattern = test::block_pattern(9, 24, 24, 6);
  RgbImage haystack(240, 160);
  test::paste(haystack, test::enlarge(pattern, 2), 100, 60);
  const Json params{{"image", png_param(haystack, 192.0)}, {"pattern", png_param(pattern)}};

  // Without enableHighDpi the 24 x 24 pattern is compared as is against its 48 x 48 enlargement,
  // so nothing matches.
  EXPECT_EQ(host.text("search_image", params), R"({"containsGreenPinkBoxes":false,"errorCode":0,"regions":[]})");
  Json high = params;
  high["options"] = {{"enableHighDpi", true}};
  // With enableHighDpi the pattern is scaled by the haystack's 192 / 96 = 2. It matches as 48 x 48
  // near (100, 60), with one pixel of tolerance for resampling.
  auto reply = host.call("search_image", high);
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ((*reply)["regions"].size(), 1u) << to_compact_json(*reply);
  const Json& rect = (*reply)["regions"][0]["matchedRect"];
  EXPECT_EQ(rect["width"], 48);
  EXPECT_EQ(rect["height"], 48);
  EXPECT_NEAR(rect["x"].get<int>(), 100, 1);
  EXPECT_NEAR(rect["y"].get<int>(), 60, 1);

  // The same in raw pixels at one density: an exact match, printed as the program prints it.
  const RgbImage screen = pattern_image(kSeed, 0, 0, 200, 120);
  // A raw image is base64 RGB bytes plus width and height, with no density.
  const Json raw{{"data", test::b64(screen.pixels)}, {"width", 200}, {"height", 120}};
  EXPECT_EQ(host.text("search_image", Json{{"image", raw}, {"pattern", png_param(pattern_image(kSeed, 130, 50, 40, 30))}}),
            R"({"containsGreenPinkBoxes":false,"errorCode":0,"regions":[)" + region(130, 50, 40, 30) + "]}");

  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {Json::array(), "bad_params: missing 'image'"},
      {Json{{"pattern", raw}}, "bad_params: missing 'image'"},
      {Json{{"image", raw}}, "bad_params: missing 'pattern'"},
      {Json{{"image", raw}, {"pattern", {{"data", 1}}}}, "bad_params: missing 'pattern.data'"},
      {Json{{"image", raw}, {"pattern", raw}, {"options", {{"requireGreenPinkBoxes", true}}}},
       "green_pink_not_supported: tarnlet2 dropped the green/pink anchor-box system; use the explicit anchor+offset "
       "relative search (or the legacy Tarnlet for old macros)"},
  };
  // host.text renders a failed reply as "error: " followed by the error text.
  for (const auto& c : cases) EXPECT_EQ(host.text("search_image", c.params), "error: " + c.error);
}

class SearchDesktop : public ::testing::TestWithParam<int> {};

// The parameter is the Xft.dpi of the desktop: 96 (scale 1) or 192 (scale 2).
TEST_P(SearchDesktop, FindsThePatternAtItsScreenCoordinates) {
  const int dpi = GetParam();
  PrivateDisplay display(1920, 1080);
  ASSERT_TRUE(display.ok());
  // 96 dpi is what the server reports without an Xft.dpi setting, so only 192 needs setting.
  if (dpi != 96) display.set_dpi(dpi);
  PrivateTmp tmp;
  auto window = pattern_window(display);
  ASSERT_TRUE(window);
  NativeHost host;

  // The window pixel (150, 100) is reported at screen (450, 300) with its 64 x 64 size at both
  // densities. Matches are therefore in physical screen pixels, not logical ones.
  EXPECT_EQ(host.text("search_desktop", Json{{"pattern", pattern_at(150, 100)}}),
            R"({"containsGreenPinkBoxes":false,"errorCode":0,"regions":[)" +
                region(kWinX + 150, kWinY + 100, 64, 64) + "]}");

  // A search area in screen pixels, and the capture kept on disk.
  Json params{{"pattern", pattern_at(10, 20)},
              {"options",
               {{"saveCaptureOnDisk", true},
                {"limitSearchArea", true},
                {"searchArea", {{"x", kWinX}, {"y", kWinY}, {"width", 100}, {"height", 100}}}}}};
  auto reply = host.call("search_desktop", params);
  ASSERT_TRUE(reply) << reply.error().text();
  const fs::path saved = tmp.capture_folder() / "ostrel_desktop_capture.png";
  EXPECT_EQ((*reply)["capturePath"], saved.string());
  ASSERT_EQ((*reply)["regions"].size(), 1u);
  EXPECT_EQ((*reply)["regions"][0]["matchedRect"]["x"], kWinX + 10);
  EXPECT_EQ((*reply)["regions"][0]["matchedRect"]["y"], kWinY + 20);
  auto file = test::read_png_file(saved);
  ASSERT_TRUE(file);
  // Colour type 2 is 8-bit RGB. The width is the full 1920-pixel screen. The density is in pixels
  // per metre: 96 dpi gives 3780 and 192 dpi gives 7559.
  EXPECT_EQ(file->header.color_type, 2);
  EXPECT_EQ(file->header.width, 1920u);
  EXPECT_EQ(file->header.density->x, dpi == 96 ? 3780u : 7559u);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The saved capture must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An area that leaves the pattern out finds nothing; an explicit path is written where asked.
  const fs::path mine = tmp.path() / "mine.png";
  // Moving the area to screen x 500 covers window columns 200 to 300, which leave out the pattern
  // at window column 10.
  params["options"]["searchArea"]["x"] = kWinX + 200;
  params["options"]["capturePath"] = mine.string();
  reply = host.call("search_desktop", params);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE((*reply)["regions"].empty());
  EXPECT_EQ((*reply)["capturePath"], mine.string());
  EXPECT_TRUE(fs::exists(mine));

  params["options"]["capturePath"] = (tmp.path() / "missing" / "x.png").string();
  // Only the prefix is checked: the error names the missing parent directory, followed by further
  // detail.
  EXPECT_EQ(host.text("search_desktop", params).rfind("error: save_failed: " + (tmp.path() / "missing").string(), 0),
            0u);
  EXPECT_EQ(host.text("search_desktop", Json::object()), "error: bad_params: missing 'pattern'");
}

INSTANTIATE_TEST_SUITE_P(Dpi, SearchDesktop, ::testing::Values(96, 192),
                         [](const auto& info) { return "Xft" + std::to_string(info.param); });

TEST(WaitForImage, FindsAPatternPaintedAfterTheCall) {
  PrivateDisplay display(1280, 720);
  ASSERT_TRUE(display.ok());
  auto window = pattern_window(display, false);
  ASSERT_TRUE(window);
  // A flat grey fill keeps the pattern absent when the wait starts, so at least one round must
  // miss.
  window->fill(Rgb{90, 90, 90});
  NativeHost host;
  // A fresh host has made no capture yet.
  EXPECT_EQ(host.text("get_last_capture"), R"({"captureAgeMs":null,"captureId":0,"captureTimeMs":null})");

  // The call runs on another thread so this thread can paint while the host waits.
  auto waiting = std::async(std::launch::async, [&] {
    return host.call("wait_for_image",
                     Json{{"pattern", pattern_at(200, 150)}, {"timeoutMs", 10000}, {"intervalMs", 25}});
  });
  // Real time: the wait runs in the native host's own process, on its clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  window->draw_pattern(kSeed);
  auto reply = waiting.get();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["found"], true);
  ASSERT_EQ((*reply)["regions"].size(), 1u);
  EXPECT_EQ(to_compact_json((*reply)["regions"][0]), region(kWinX + 200, kWinY + 150, 64, 64));
  // The pattern appears about 500 ms after the call. The lower bound of 300 ms leaves room for the
  // call starting late.
  EXPECT_GE((*reply)["elapsedMs"].get<int64_t>(), 300);
  EXPECT_LT((*reply)["elapsedMs"].get<int64_t>(), 10000);
  // One capture per round, and display captures store no time.
  const int64_t rounds = (*reply)["captureId"].get<int64_t>();
  EXPECT_GE(rounds, 2);
  EXPECT_TRUE((*reply)["captureTimeMs"].is_null());
  EXPECT_TRUE((*reply)["captureAgeMs"].is_null());

  // With no time at all, exactly one round, and a time-out is no error.
  reply = host.call("wait_for_image", Json{{"pattern", pattern_at(0, 0, 32)}, {"timeoutMs", 0},
                                          {"options", {{"minSimilarity", 1.5}}}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["found"], false);
  EXPECT_TRUE((*reply)["regions"].empty());
  EXPECT_GE((*reply)["elapsedMs"].get<int64_t>(), 0);
  EXPECT_EQ((*reply)["captureId"], rounds + 1);
  EXPECT_EQ(host.text("get_last_capture"),
            R"({"captureAgeMs":null,"captureId":)" + std::to_string(rounds + 1) + R"(,"captureTimeMs":null})");

  EXPECT_EQ(host.text("wait_for_image", Json{{"timeoutMs", 0}}), "error: bad_params: missing 'pattern'");
  EXPECT_EQ(host.text("wait_for_image", Json{{"pattern", pattern_at(0, 0)},
                                             {"options", {{"limitSearchArea", true}}}}),
            "error: bad_params: limitSearchArea set but no searchArea");
}

// A wait_for_image call in this process whose times come from `clock`.
HostReply wait_for_pattern(const Json& params, test::ManualClock&& clock = test::ManualClock()) {
  // The wait runs in this process with the given clock, so a ManualClock decides the elapsed times
  // and when rounds end.
  auto wait = read_image_wait(params);
  if (!wait) return wait.error();
  auto result = wait_for_image(*wait, clock, {});
  if (!result) return result.error();
  return image_wait_reply(*result);
}

TEST(WaitForImage, ReadsTimesAsWholeMilliseconds) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  auto window = pattern_window(display, false);
  ASSERT_TRUE(window);
  const Json pattern = pattern_at(20, 20, 32);
  struct Case {
    Json timeout;
    Json interval;
    int min_rounds;
    int max_rounds;
  } cases[] = {
      // 600 ms at the 20 ms floor: at most 31 rounds, and far more than at 200 ms.
      {600, 5, 5, 31},
      // 25.5 counts as absent (200 ms): four rounds, or fewer when they run slow.
      {600, 25.5, 2, 4},
  };
  // The capture counter is process-wide, so rounds are measured as differences from the id before
  // each call.
  int64_t last_id = static_cast<int64_t>(last_capture_info().capture_id);
  for (const auto& c : cases) {
    auto reply = wait_for_pattern(Json{{"pattern", pattern}, {"timeoutMs", c.timeout}, {"intervalMs", c.interval}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["found"], false);
    const int64_t rounds = (*reply)["captureId"].get<int64_t>() - last_id;
    last_id = (*reply)["captureId"].get<int64_t>();
    EXPECT_GE(rounds, c.min_rounds) << to_compact_json(c.interval);
    EXPECT_LE(rounds, c.max_rounds) << to_compact_json(c.interval);
  }
  // A negative time-out means the default of 10 s: the wait is still on when
  // the pattern appears 1.5 s later.
  bool drawn = false;
  // The ManualClock calls back with elapsed time as it advances. The pattern is painted once, when
  // 1500 ms is reached, which is after the wait has begun.
  test::ManualClock drawing([&](std::chrono::milliseconds elapsed) {
    if (drawn || elapsed < std::chrono::milliseconds(1500)) return;
    drawn = true;
    window->draw_pattern(kSeed);
  });
  auto reply = wait_for_pattern(Json{{"pattern", pattern}, {"timeoutMs", -1}, {"intervalMs", 50}}, std::move(drawing));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["found"], true);
  EXPECT_GE((*reply)["elapsedMs"].get<int64_t>(), 1000);
}

TEST(CaptureDesktop, WritesTheScreenPixelsWithTheDisplayDensity) {
  PrivateDisplay display(1280, 720);
  ASSERT_TRUE(display.ok());
  display.set_dpi(120);
  PrivateTmp tmp;
  auto window = pattern_window(display);
  ASSERT_TRUE(window);
  NativeHost host;

  const fs::path path = tmp.path() / "rect.png";
  auto reply = host.call("capture_desktop", Json{{"path", path.string()},
                                                 {"rect", {{"x", kWinX + 100}, {"y", kWinY + 100}, {"width", 50}, {"height", 40}}}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, Json(path.string()));
  auto file = test::read_png_file(path);
  ASSERT_TRUE(file);
  // Colour type 6 is RGBA. The density unit 1 is the metre, so 120 dpi becomes 120 / 0.0254, which
  // is 4724 pixels per metre.
  EXPECT_EQ(file->header.color_type, 6);
  EXPECT_EQ(file->header.bit_depth, 8);
  EXPECT_EQ(file->header.width, 50u);
  EXPECT_EQ(file->header.height, 40u);
  ASSERT_TRUE(file->header.density);
  EXPECT_EQ(file->header.density->x, 4724u);  // 96 x 1.25
  EXPECT_EQ(file->header.density->y, 4724u);
  EXPECT_EQ(file->header.density->unit, 1);
  for (uint32_t y = 0; y < 40; ++y) {
    for (uint32_t x = 0; x < 50; ++x) {
      const uint8_t* p = file->rgba.pixels.data() + (size_t{y} * 50 + x) * 4;
      // The screen rect at (400, 300) is window pixel (100, 100), so each file pixel is compared
      // with the window's painted colour at that offset. Alpha must be opaque.
      const Rgb want = window->painted(100 + static_cast<int>(x), 100 + static_cast<int>(y));
      ASSERT_EQ((Rgb{p[0], p[1], p[2]}), want) << x << "," << y;
      ASSERT_EQ(p[3], 255);
    }
  }

  // Partly off the display: only the visible part. A rect of width 0 is no rect.
  ASSERT_TRUE(host.call("capture_desktop", Json{{"path", path.string()},
                                                {"rect", {{"x", 1250}, {"y", 700}, {"width", 50}, {"height", 40}}}}));
  file = test::read_png_file(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->header.width, 30u);
  EXPECT_EQ(file->header.height, 20u);
  ASSERT_TRUE(host.call("capture_desktop", Json{{"path", path.string()},
                                                {"rect", {{"x", 10}, {"y", 10}, {"width", 0}, {"height", 40}}}}));
  // The zero-width rect is ignored, so the whole 1280-pixel screen is written.
  EXPECT_EQ(test::read_png_file(path)->header.width, 1280u);

  // The default file goes to the private folder.
  reply = host.call("capture_desktop");
  ASSERT_TRUE(reply) << reply.error().text();
  const fs::path saved = tmp.capture_folder() / "ostrel_desktop_capture.png";
  EXPECT_EQ(*reply, Json(saved.string()));
  file = test::read_png_file(saved);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->header.width, 1280u);
  EXPECT_EQ(file->header.height, 720u);
  // Screen pixel (309, 207) is read with 4 bytes per pixel and 1280 pixels per row. It must equal
  // window pixel (9, 7).
  const uint8_t* p = file->rgba.pixels.data() + (size_t{kWinY + 7} * 1280 + kWinX + 9) * 4;
  EXPECT_EQ((Rgb{p[0], p[1], p[2]}), window->painted(9, 7));

  // The id is read before the failing call so the test can show that a capture was still counted.
  const uint64_t before = host.call("get_last_capture")->at("captureId").get<uint64_t>();
  EXPECT_EQ(host.text("capture_desktop", Json{{"rect", {{"x", 2000}, {"y", 5}, {"width", 10}, {"height", 20}}}}),
            "error: bad_params: rect 10x20 at (2000, 5) lies outside the captured display");
  // The capture was made all the same.
  EXPECT_EQ(host.call("get_last_capture")->at("captureId").get<uint64_t>(), before + 1);
  EXPECT_EQ(host.text("capture_desktop", Json{{"path", (tmp.path() / "no" / "x.png").string()}}),
            "error: save_failed: " + (tmp.path() / "no" / "x.png").string() + " (No such file or directory (os error 2))");
  // An empty path still fails as a save error, and the message shows the empty path between the
  // prefix and the OS text.
  EXPECT_EQ(host.text("capture_desktop", Json{{"path", ""}}),
            "error: save_failed:  (No such file or directory (os error 2))");
}

TEST(SearchRelative, PlacesRegionsRelativeToTheAnchors) {
  PrivateDisplay display(1280, 720);
  ASSERT_TRUE(display.ok());
  auto window = pattern_window(display);
  ASSERT_TRUE(window);
  NativeHost host;
  const Json offset{{"x", 10}, {"y", -5.5}, {"width", 50}, {"height", 20}};

  // The anchor at window (20, 30) is at screen (320, 230). The offset gives x 320 + 10 = 330 and y
  // 230 - 5.5 = 224.5, reported as 225.0. The matched rect is printed with floats, while the
  // anchor rect uses integers.
  EXPECT_EQ(host.text("search_relative", Json{{"offset", offset}, {"pattern", pattern_at(20, 30, 40)}}),
            R"({"containsGreenPinkBoxes":false,"errorCode":0,"regions":[{"anchorRect":{"height":40,"width":40,"x":320,"y":230},)"
            R"("matchedRect":{"height":20.0,"width":50.0,"x":330.0,"y":225.0},"order":0,"score":1.0}]})");

  // In a given image: two anchors, answered best first with their reading order.
  const RgbImage anchor = test::block_pattern(12, 20, 20, 4);
  RgbImage image(200, 100);
  test::paste(image, anchor, 150, 10);
  RgbImage dimmer = anchor;
  // The dimmed copy at 90 percent brightness still matches, but with a lower score. The exact
  // anchor at (150, 10) is therefore listed first.
  for (auto& v : dimmer.pixels) v = static_cast<uint8_t>(v * 0.9);
  test::paste(image, dimmer, 10, 60);
  auto reply = host.call("search_relative", Json{{"offset", offset}, {"pattern", png_param(anchor)},
                                                 {"image", png_param(image)}});
  ASSERT_TRUE(reply) << reply.error().text();
  const Json& regions = (*reply)["regions"];
  ASSERT_EQ(regions.size(), 2u) << to_compact_json(*reply);
  EXPECT_EQ(to_compact_json(regions[0]["anchorRect"]), R"({"height":20,"width":20,"x":150,"y":10})");
  EXPECT_EQ(regions[0]["order"], 0);
  // The second anchor at (10, 60) gives x 10 + 10 = 20 and y 60 - 5.5 = 54.5, shown as 55.0.
  EXPECT_EQ(to_compact_json(regions[1]["matchedRect"]), R"({"height":20.0,"width":50.0,"x":20.0,"y":55.0})");
  EXPECT_EQ(regions[1]["order"], 1);

  // The offset is checked before the pattern, and each field must be numeric. A string offset
  // fails on its first field, x. A zero height is reported under the shared width/height message.
  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {Json::array(), "bad_params: missing 'offset'"},
      {Json{{"pattern", pattern_at(0, 0)}}, "bad_params: missing 'offset'"},
      {Json{{"offset", {{"x", 10}, {"y", 0}, {"width", "50"}, {"height", 20}}}}, "bad_params: missing numeric 'offset.width'"},
      {Json{{"offset", "here"}}, "bad_params: missing numeric 'offset.x'"},
      {Json{{"offset", {{"x", 10}, {"y", 0}, {"width", 50}, {"height", 0}}}}, "bad_params: offset.width/height must be positive"},
      {Json{{"offset", offset}}, "bad_params: missing 'pattern'"},
      {Json{{"offset", offset}, {"pattern", pattern_at(0, 0)}, {"image", {{"data", "?"}}}},
       "bad_params: base64 decode failed: Invalid symbol 63, offset 0."},
  };
  for (const auto& c : cases) EXPECT_EQ(host.text("search_relative", c.params), "error: " + c.error);
}

TEST(ImageCommands, DescribeImagesAndDisplaysOverNativeMessaging) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  NativeHost host;
  const std::vector<uint8_t> png = test::make_png(test::PngSpec{7, 5, 8, 6, {}, std::nullopt, 1});
  // The generated PNG has no density chunk, so both dpi values come back as 0.0.
  EXPECT_EQ(host.text("get_image_info", Json{{"content", test::b64(png)}}),
            R"({"bitDepth":32,"color":5,"dpiX":0.0,"dpiY":0.0,"format":1,"height":5,"width":7})");
  // With no Xft.dpi set, the desktop reports the 96 dpi of scale 1.
  EXPECT_EQ(host.text("get_desktop_dpi"), R"({"dpiX":96.0,"dpiY":96.0})");
  auto displays = host.call("get_display_list");
  ASSERT_TRUE(displays) << displays.error().text();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0]["width"], 800);
}

}  // namespace
}  // namespace ostrel
