// wait_for_still on a real X server: a quiet area settles, a blinking one
// never does and is seen changing; and the required-area reader.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "dispatch/host_dispatch.h"
#include "support/manual_clock.h"
#include "support/private_display.h"
#include "support/test_window.h"
#include "watch/still_wait.h"

namespace ostrel {
namespace {

using test::ManualClock;
using test::PrivateDisplay;
using test::Rgb;
using test::TestWindow;

// Doubles are used so that fractional, negative and huge values can reach the reader.
Json area(double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// A null pointer means no area was given, and that is a success holding an empty optional rather
// than an error.
TEST(ReadAreaParam, ReadsRequiredAreas) {
  auto absent = read_area_param(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  struct Bad {
    Json value;
    std::string want;
  } bad[] = {
      {Json("10,10,5,5"), "bad_params: area.x missing/not a number"},
      {Json(nullptr), "bad_params: area.x missing/not a number"},
      {Json{{"x", 1}, {"width", 5}, {"height", 5}}, "bad_params: area.y missing/not a number"},
      {Json{{"x", 1}, {"y", 1}, {"width", "5"}, {"height", 5}}, "bad_params: area.width missing/not a number"},
      {Json{{"x", "1"}, {"y", 1}, {"width", 5}}, "bad_params: area.x missing/not a number"},  // first bad key wins
      {area(10, 10, 0, 5), "bad_params: area width/height must be positive"},
      {area(10, 10, 5, -1), "bad_params: area width/height must be positive"},
  };
  // Each bad value gives the exact text of the first key that fails, checked in the order x, y,
  // width, height.
  for (const auto& c : bad) {
    auto got = read_area_param(&c.value);
    ASSERT_FALSE(got) << to_compact_json(c.value);
    EXPECT_EQ(got.error().text(), c.want);
  }

  // Positivity is checked on the doubles and the fields are converted after it: x -5 becomes 0, y
  // 10.9 becomes 10, width 0.5 truncates to 0, and height 1e12 saturates to 4294967295.
  const Json odd = area(-5, 10.9, 0.5, 1e12);
  auto got = read_area_param(&odd);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->x, 0u);
  EXPECT_EQ((*got)->y, 10u);
  EXPECT_EQ((*got)->width, 0u);  // positive, but truncated to nothing
  EXPECT_EQ((*got)->height, 4294967295u);
}

// The tracker compares each image with the last one it saw, and reset() makes the next observation
// count as the first.
TEST(CropChangeTracker, ComparesEveryByteAndTheSize) {
  CropChangeTracker tracker;
  RgbImage a(4, 3);
  EXPECT_EQ(tracker.observe(a), CropChange::first);
  EXPECT_EQ(tracker.observe(a), CropChange::same);
  RgbImage b = a;
  b.at(3, 2)[2] = 1;  // one level of one channel
  EXPECT_EQ(tracker.observe(b), CropChange::changed);
  EXPECT_EQ(tracker.observe(b), CropChange::same);
  // An image of 3 by 4 has the same 36 bytes as the 4 by 3 one, but a different shape counts as a
  // change.
  EXPECT_EQ(tracker.observe(RgbImage(3, 4)), CropChange::changed);  // same bytes, other shape
  tracker.reset();
  EXPECT_EQ(tracker.observe(a), CropChange::first);
}

TEST(WaitForStill, RefusesBadRequestsAndOtherMethods) {
  struct Case {
    Json params;
    std::string want;
  } cases[] = {
      {Json::object(), "bad_params: wait_for_still needs an 'area'"},
      {Json{{"area", area(10, 10, 0, 5)}}, "bad_params: area width/height must be positive"},
      {Json{{"area", Json{{"x", 10}, {"width", 5}, {"height", 5}}}}, "bad_params: area.y missing/not a number"},
  };
  for (const auto& c : cases) {
    auto reply = host_dispatch("wait_for_still", c.params);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), c.want);
  }
  // A request for another method gets that method's own refusal.
  EXPECT_EQ(host_dispatch("reflex_run", Json::object()).error().text(), "bad_params: missing 'rules' array");
  // Method names are matched case-sensitively.
  EXPECT_EQ(host_dispatch("wait_for_Still", Json::object()).error().text(), "Unknown method: wait_for_Still");
}

class StillArea : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    TestWindow::Options o;
    o.x = 100;
    o.y = 100;
    o.width = 200;
    o.height = 100;
    o.override_redirect = true;
    std::string why;
    window_ = TestWindow::create(display_.name(), o, &why);
    ASSERT_TRUE(window_) << why;
    window_->draw_pattern(3);
  }
  // A square inside the window that changes colour every period of the
  // wait's clock, from its start on.
  void blink_every(int period_ms) { blink_period_ms_ = period_ms; }

  // The area (120, 110, 100, 60) lies inside the window (100, 100, 200, 100), and it holds the
  // blinking square, which is at screen (150, 130) with a size of 8 by 16.
  HostReply wait(Json params) {
    params["area"] = area(120, 110, 100, 60);
    auto request = read_still_wait_request(params);
    if (!request) return request.error();
    // The square is painted black before the wait starts, so period 0 is already shown.
    int64_t shown = 0;
    paint_blink(0);
    // The clock reports the elapsed time of the wait; the square is repainted whenever the period
    // index changes. With a 200 ms period, 450 ms is period 2 (black) and 650 ms is period 3
    // (white).
    ManualClock clock([&](std::chrono::milliseconds elapsed) {
      if (blink_period_ms_ == 0) return;
      const int64_t period = elapsed.count() / blink_period_ms_;
      if (period != shown) paint_blink(shown = period);
    });
    // The empty stop token means this wait can only end by stilling, changing or timing out.
    auto result = run_still_wait(*request, clock, {});
    if (!result) return result.error();
    return still_wait_reply(*request, *result);
  }

  // Even periods are black and odd ones white; a quiet fixture paints nothing.
  void paint_blink(int64_t period) {
    if (blink_period_ms_ == 0) return;
    window_->fill_rect(50, 30, 8, 16, period % 2 == 0 ? Rgb{0, 0, 0} : Rgb{255, 255, 255});
  }

  PrivateDisplay display_{800, 600};
  std::unique_ptr<TestWindow> window_;
  // A period of 0 means the area stays quiet.
  int blink_period_ms_ = 0;
};

TEST_F(StillArea, AQuietAreaStillsAfterStillMs) {
  auto reply = wait(Json::object());
  ASSERT_TRUE(reply) << reply.error().text();
  // The reply has exactly two keys, stilled and elapsedMs.
  EXPECT_EQ(reply->size(), 2u);
  EXPECT_EQ((*reply)["stilled"], true);
  const int64_t elapsed = (*reply)["elapsedMs"].get<int64_t>();
  EXPECT_GE(elapsed, 800);
  EXPECT_LT(elapsed, 5000);

  // 50 ms counts as 100.
  reply = wait(Json{{"stillMs", 50}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["stilled"], true);
  EXPECT_GE((*reply)["elapsedMs"].get<int64_t>(), 100);
  EXPECT_LT((*reply)["elapsedMs"].get<int64_t>(), 800);
}

TEST_F(StillArea, ABlinkingAreaNeverStillsAndIsSeenChanging) {
  blink_every(200);
  // The square changes every 200 ms, sooner than the 800 ms of stillness needed, so the wait runs
  // until its 2500 ms timeout.
  auto reply = wait(Json{{"stillMs", 800}, {"timeoutMs", 2500}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["stilled"], false);
  EXPECT_GE((*reply)["elapsedMs"].get<int64_t>(), 2300);
  EXPECT_LT((*reply)["elapsedMs"].get<int64_t>(), 8000);

  reply = wait(Json{{"until", "change"}, {"timeoutMs", 5000}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->size(), 2u);
  EXPECT_EQ((*reply)["changed"], true);
  EXPECT_LT((*reply)["elapsedMs"].get<int64_t>(), 4000);
}

TEST_F(StillArea, AQuietAreaDoesNotChange) {
  // Nothing changes, so the wait ends at its timeout with changed false.
  auto reply = wait(Json{{"until", "change"}, {"timeoutMs", 500}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["changed"], false);
  EXPECT_GE((*reply)["elapsedMs"].get<int64_t>(), 450);
  // An interval of 5000 counts as 1000 and is slept whole, past a 200 ms timeout.
  reply = wait(Json{{"until", "change"}, {"timeoutMs", 200}, {"intervalMs", 5000}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["changed"], false);
  EXPECT_GE((*reply)["elapsedMs"].get<int64_t>(), 1000);
  EXPECT_LT((*reply)["elapsedMs"].get<int64_t>(), 4000);
}

TEST_F(StillArea, AnAreaOffTheCapturedDisplayIsRefused) {
  // x 5000 lies beyond the 800-pixel-wide screen.
  auto reply = host_dispatch("wait_for_still", Json{{"area", area(5000, 100, 10, 10)}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "bad_params: area lies outside the capture");
}

}  // namespace
}  // namespace ostrel
