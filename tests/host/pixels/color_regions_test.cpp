// find_color_regions and wait_for_color_regions on a real X server: regions
// come back in screen pixels, whether searched in an area or a whole display.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "backend/capture_backend.h"
#include "capture/color_methods.h"
#include "dispatch/host_dispatch.h"
#include "support/manual_clock.h"
#include "support/private_display.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

using test::PrivateDisplay;
using test::Rgb;
using test::TestWindow;

constexpr Rgb kPureRed{255, 0, 0};
constexpr Rgb kPureWhite{255, 255, 255};

// Creates a white window placed at screen position x, y; on failure it records the reason through
// EXPECT and still returns the null pointer, so the caller's ASSERT_TRUE is what stops the test.
std::unique_ptr<TestWindow> white_window(const PrivateDisplay& display, int x, int y, int w, int h) {
  std::string why;
  auto window = TestWindow::create_placed(display.name(), x, y, w, h, kPureWhite, &why);
  EXPECT_TRUE(window) << why;
  return window;
}

// Builds an {x, y, width, height} object shaped like the regions in a reply, so expected regions
// can be compared with EXPECT_EQ directly.
Json rect(int64_t x, int64_t y, int64_t w, int64_t h) { return Json{{"height", h}, {"width", w}, {"x", x}, {"y", y}}; }

// A wait_for_color_regions call whose times come from `clock`.
HostReply wait_for_regions(const Json& params, test::ManualClock&& clock = test::ManualClock()) {
  // Parameter errors come back as the reply's error before any search starts, so bad input never
  // reaches the clock.
  auto wait = read_color_wait(params);
  if (!wait) return wait.error();
  auto result = wait_for_color_regions(*wait, clock, {});
  if (!result) return result.error();
  return color_wait_reply(*result);
}

// Goes through host_dispatch so the full method path is exercised; a failed call records its error
// text and yields a null Json, which then fails the caller's comparison instead of dereferencing
// an error.
Json regions_of(const Json& params) {
  auto reply = host_dispatch("find_color_regions", params);
  EXPECT_TRUE(reply) << reply.error().text();
  return reply ? (*reply)["regions"] : Json();
}

// The window sits at 200, 150, so every window-local rectangle lands at that offset on screen; for
// example, 20, 30 becomes 220, 180.
TEST(FindColorRegions, AnswersScreenCoordinatesFromDisplayAndArea) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  auto window = white_window(display, 200, 150, 400, 300);
  ASSERT_TRUE(window);
  window->fill_rect(20, 30, 50, 40, kPureRed);    // screen 220, 180
  window->fill_rect(300, 200, 30, 30, kPureRed);  // screen 500, 350
  window->fill_rect(150, 10, 2, 2, kPureRed);     // screen 350, 160: below the default minimum

  // Only the two larger rectangles are expected; the 2x2 one is dropped by the default minimum
  // size.
  const Json both = Json::array({rect(220, 180, 50, 40), rect(500, 350, 30, 30)});
  // The colour is accepted with a leading '#' in upper case and without it in lower case, and
  // gives the same answer.
  EXPECT_EQ(regions_of(Json{{"color", "#FF0000"}}), both);
  // With a single display, a display hint selects that display and the answer does not change.
  EXPECT_EQ(regions_of(Json{{"color", "ff0000"}, {"displayHint", rect(0, 0, 10, 10)}}), both);
  // An area is captured by itself; a region it cuts is cut too.
  EXPECT_EQ(regions_of(Json{{"color", "ff0000"}, {"searchArea", rect(480, 330, 100, 100)}}),
            Json::array({rect(500, 350, 30, 30)}));
  // Fractional corners are rounded to x 240, y 150, size 100x100. That cuts the red block at
  // 220..269, 180..219 to columns 240..269 and rows 180..219, which is 30x40 at 240, 180.
  EXPECT_EQ(regions_of(Json{{"color", "ff0000"}, {"searchArea", Json{{"x", 240.4}, {"y", 150}, {"width", 100.2}, {"height", 100}}}}),
            Json::array({rect(240, 180, 30, 40)}));
  // Partly off the display: the capture is clipped, the coordinates stay on screen.
  EXPECT_EQ(regions_of(Json{{"color", "ff0000"}, {"searchArea", rect(-100, -100, 700, 700)}}), both);
  // An area that cannot be captured falls back to the display and is cropped there: nothing.
  EXPECT_EQ(regions_of(Json{{"color", "ff0000"}, {"searchArea", rect(5000, 5000, 10, 10)}}), Json::array());
  // A zero-width area also takes the display path, as the capture-id test below shows with its
  // step of 2, and it is cropped to nothing.
  EXPECT_EQ(regions_of(Json{{"color", "ff0000"}, {"searchArea", rect(480, 330, 0, 100)}}), Json::array());
  // An incomplete area counts as absent.
  EXPECT_EQ(regions_of(Json{{"color", "ff0000"}, {"searchArea", Json{{"x", 480}, {"y", 330}}}}), both);
}

// The second patch, 250, 5, 0, is 5 away from pure red in two channels, so a tolerance of 5
// matches it and 4 does not. Negative, fractional and string tolerances behave like the default,
// which misses it. 300 is clamped to 255, and the whole white window then matches as one region.
TEST(FindColorRegions, ReadsToleranceAndMinimumsLeniently) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  auto window = white_window(display, 0, 0, 640, 480);
  ASSERT_TRUE(window);
  window->fill_rect(100, 100, 2, 2, kPureRed);
  window->fill_rect(200, 100, 10, 10, Rgb{250, 5, 0});

  const Json small = rect(100, 100, 2, 2);
  const Json near_red = rect(200, 100, 10, 10);
  struct Case {
    Json extra;
    Json want;
  } cases[] = {
      {Json::object(), Json::array()},
      {Json{{"tolerance", 5}}, Json::array({near_red})},
      {Json{{"tolerance", 4}}, Json::array()},
      {Json{{"tolerance", -5}}, Json::array()},
      {Json{{"tolerance", 2.5}}, Json::array()},
      {Json{{"tolerance", "9"}}, Json::array()},
      {Json{{"tolerance", 300}}, Json::array({rect(0, 0, 640, 480)})},  // 255: every pixel
      {Json{{"minWidth", 0}, {"minHeight", 0}}, Json::array({small})},
      {Json{{"minWidth", 2}, {"minHeight", 2}}, Json::array({small})},
      {Json{{"minWidth", 2.5}, {"minHeight", 2}}, Json::array()},  // 2.5 gives the default 3
      {Json{{"minWidth", 2}, {"minHeight", -1}}, Json::array()},
      {Json{{"minWidth", 1}, {"minHeight", 1}, {"tolerance", 5}}, Json::array({small, near_red})},
  };
  // Each case only adds the colour, and its extra parameters are printed when it fails.
  for (const auto& c : cases) {
    Json params = c.extra;
    params["color"] = "ff0000";
    EXPECT_EQ(regions_of(params), c.want) << to_compact_json(c.extra);
  }
}

// Both methods must refuse each bad colour with the same text. A non-string colour is reported as
// missing. Exactly one leading '#' is stripped before the text is quoted, and the length is
// checked before the digits. The last case shows that the length is counted in bytes: six bytes
// pass the length check and then fail as not hex.
TEST(FindColorRegions, RefusesBadColourTexts) {
  struct Case {
    Json color;
    std::string want;
  } cases[] = {
      {nullptr, "bad_params: missing 'color'"},
      {16711680, "bad_params: missing 'color'"},
      {"#FF00", "bad_params: color 'FF00' is not rrggbb"},
      {"##ff0000", "bad_params: color '#ff0000' is not rrggbb"},
      {"", "bad_params: color '' is not rrggbb"},
      {"GG0000", "bad_params: color is not hex"},
      {"#ff00 0", "bad_params: color is not hex"},
      {"ffff\xc3\xa9", "bad_params: color is not hex"},  // six bytes, one of them a two-byte character
  };
  for (const auto& c : cases) {
    Json params = Json::object();
    if (!c.color.is_null()) params["color"] = c.color;
    for (const char* method : {"find_color_regions", "wait_for_color_regions"}) {
      auto reply = host_dispatch(method, params);
      ASSERT_FALSE(reply) << method;
      EXPECT_EQ(reply.error().text(), c.want) << method;
    }
  }
  // A leading '#' with mixed-case digits is also accepted when parsing directly, giving 0x0a,
  // 0xbc, 0xde.
  auto color = parse_color_text("#0aBcDe");
  ASSERT_TRUE(color);
  EXPECT_EQ(*color, (RgbColor{0x0a, 0xbc, 0xde}));
}

// A display search advances the last capture id by 2 and an area search by 1. An area that falls
// back to the display, or is empty, counts as a display search.
TEST(ColorRegionCaptureIds, DisplaySearchesRecordTwiceAreaSearchesOnce) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  auto window = white_window(display, 0, 0, 640, 480);
  ASSERT_TRUE(window);
  window->fill_rect(100, 100, 20, 20, kPureRed);

  struct Case {
    const char* what;
    const char* method;
    Json params;
    uint64_t step;
  } cases[] = {
      {"whole display", "find_color_regions", Json::object(), 2},
      {"display hint", "find_color_regions", Json{{"displayHint", rect(0, 0, 10, 10)}}, 2},
      {"area", "find_color_regions", Json{{"searchArea", rect(50, 50, 200, 200)}}, 1},
      {"area off every display: display fallback", "find_color_regions",
       Json{{"searchArea", rect(5000, 5000, 10, 10)}}, 2},
      {"empty area: display path", "find_color_regions", Json{{"searchArea", rect(50, 50, 0, 10)}}, 2},
      {"wait, found at once", "wait_for_color_regions", Json{{"timeoutMs", 0}}, 2},
      {"wait, area", "wait_for_color_regions", Json{{"timeoutMs", 0}, {"searchArea", rect(50, 50, 200, 200)}}, 1},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    params["color"] = "ff0000";
    // The id is read just before the call, so the difference counts only the captures this call
    // made.
    const uint64_t before = last_capture_info().capture_id;
    auto reply = host_dispatch(c.method, params);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().text();
    EXPECT_EQ(last_capture_info().capture_id, before + c.step) << c.what;
    // When a reply carries captureId, it must equal the last recorded id after the call.
    if (reply->contains("captureId")) {
      EXPECT_EQ((*reply)["captureId"], before + c.step) << c.what;
    }
  }
}

// The window sits at 100, 50, so the red square at 10, 10 is at 110, 60 on screen.
TEST(WaitForColorRegions, FindsRegionsPaintedBeforeAndDuringTheWait) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  auto window = white_window(display, 100, 50, 500, 400);
  ASSERT_TRUE(window);
  window->fill_rect(10, 10, 20, 20, kPureRed);  // screen 110, 60

  // The red square is already there, so the first search finds it, well inside the 5000 ms
  // timeout.
  auto before = wait_for_regions(Json{{"color", "ff0000"}, {"timeoutMs", 5000}});
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ((*before)["found"], true);
  EXPECT_EQ((*before)["regions"], Json::array({rect(110, 60, 20, 20)}));
  EXPECT_LT((*before)["elapsedMs"].get<int64_t>(), 2000);
  EXPECT_TRUE((*before)["captureId"].is_number_integer());
  // The wait reply carries a captureId, while its capture time and age stay null.
  EXPECT_TRUE((*before)["captureTimeMs"].is_null());
  EXPECT_TRUE((*before)["captureAgeMs"].is_null());

  // Another colour shows up 300 ms after the call starts.
  bool painted = false;
  // The clock hook receives the elapsed time and paints the blue block once, when it first reaches
  // 300 ms; the flag stops it from repainting. Window 200, 100 is screen 300, 150, inside the area
  // 250..449 by 100..299.
  test::ManualClock painter([&](std::chrono::milliseconds elapsed) {
    if (painted || elapsed < std::chrono::milliseconds(300)) return;
    painted = true;
    window->fill_rect(200, 100, 40, 30, Rgb{0, 0, 255});  // screen 300, 150
  });
  auto during = wait_for_regions(
      Json{{"color", "0000ff"}, {"timeoutMs", 10000}, {"searchArea", rect(250, 100, 200, 200)}}, std::move(painter));
  ASSERT_TRUE(during) << during.error().text();
  EXPECT_EQ((*during)["found"], true);
  EXPECT_EQ((*during)["regions"], Json::array({rect(300, 150, 40, 30)}));
  // A lower bound of 250 ms shows the match came after the paint and not from an earlier frame.
  EXPECT_GE((*during)["elapsedMs"].get<int64_t>(), 250);
  EXPECT_LT((*during)["elapsedMs"].get<int64_t>(), 8000);
}

TEST(WaitForColorRegions, TimesOutWithoutAnErrorAndPollsNoFasterThan15Ms) {
  PrivateDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  auto window = white_window(display, 0, 0, 320, 240);
  ASSERT_TRUE(window);

  // With timeoutMs 0 there is a single search; finding nothing is an ordinary reply with found
  // false, not an error.
  auto once = wait_for_regions(Json{{"color", "ff0000"}, {"timeoutMs", 0}});
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ((*once)["found"], false);
  EXPECT_EQ((*once)["regions"], Json::array());
  EXPECT_TRUE((*once)["elapsedMs"].is_number_integer());

  // Each display search takes two new captureIds, so the ids count the searches.
  for (int interval : {5, 0}) {
    // A zero-timeout wait on the whole display gives the starting capture id that this pass is
    // measured from.
    const int64_t first =
        (*wait_for_regions(Json{{"color", "ff0000"}, {"timeoutMs", 0}}))["captureId"].get<int64_t>();
    // Both 5 and 0 ask for polling faster than 15 ms, and the count below shows the requested
    // interval is not honoured.
    auto waited = wait_for_regions(Json{{"color", "ff0000"}, {"timeoutMs", 300}, {"intervalMs", interval}});
    ASSERT_TRUE(waited) << waited.error().text();
    EXPECT_EQ((*waited)["found"], false);
    EXPECT_GE((*waited)["elapsedMs"].get<int64_t>(), 300);
    // Two ids per display search: for example, first 10 and a final id of 30 give (30 − 10) / 2 =
    // 10 searches.
    const int64_t searches = ((*waited)["captureId"].get<int64_t>() - first) / 2;
    EXPECT_GE(searches, 1) << interval;
    // At most one search per 15 ms over 300 ms is 20, and the 2 extra allow for the first and last
    // searches.
    EXPECT_LE(searches, 300 / 15 + 2) << interval;
  }
}

}  // namespace
}  // namespace ostrel
